/*
 * Defines every setting the screens can edit and decides which values each one takes. The rows
 * hold defaults as JSON text; on first use they are parsed once into a constant table, which
 * lookups and listings then share. What depends on a field's kind is done by visitors over the
 * kind variant: one checks a value, one names the type and one adds the limits to the JSON
 * description. The checks look at one value at a time; settings_edit.cpp validates the edited
 * object as a whole before it writes.
 */
#include "admin/settings_fields.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace halvik::admin {

namespace {

using base::Json;
using S = SettingsScreen;

// One setting as written in the source. The views refer to string literals, which live as long as
// the program.
struct Row {
  std::string_view path;
  SettingsScreen screen;
  FieldKind kind;
  std::string_view default_json;
  std::string_view label;
};

// Defaults are written as JSON text so that 1.0 stays a floating-point number
// and 30 an integer.
const std::vector<Row>& rows() {
  // Row order is the order of the settings_fields reply. Each dot in a path is one level of
  // nesting in the file. Paths have to be unique, since find_setting_field stops at the first
  // match. A default has to fit its own kind: edit_object checks the kind before it compares with
  // the default, so a default outside the limits could not be saved back.
  static const std::vector<Row> table = {
      {"discord.commandName", S::kBot, TextKind{32, true}, R"json("할비크")json",
       "슬래시 명령 이름"},
      {"discord.ephemeralReplies", S::kBot, BoolKind{}, R"json(true)json",
       "명령 응답은 부른 사람만 보기"},
      {"discord.guildId", S::kChannels, IdKind{}, R"json(null)json", "서버"},
      {"discord.voiceChannelId", S::kChannels, IdKind{}, R"json(null)json",
       "자동으로 들어갈 음성 채널"},
      {"voice.maxSpeakers", S::kChannels, IntKind{1, 10}, R"json(10)json",
       "동시에 받아 적을 최대 인원"},
      {"voice.listenToBots", S::kChannels, BoolKind{}, R"json(false)json",
       "다른 봇의 말도 받아 적기"},
      {"voice.wakeWords", S::kChannels, TextListKind{20, false}, R"json(["할비크"])json", "호출어"},
      {"call.mode", S::kChannels, ChoiceKind{{"wakeWord", "addressed", "everything"}},
       R"json("wakeWord")json", "호출 방식"},
      {"call.similarity", S::kChannels, NumberKind{0.0, 0.5}, R"json(0.2)json",
       "비슷한 발음 허용 정도"},
      {"call.designated", S::kChannels, IdListKind{}, R"json([])json", "지정한 사람"},
      {"call.designatedOnly", S::kChannels, BoolKind{}, R"json(false)json",
       "지정한 사람에게만 응답"},
      {"call.designatedNoWakeWord", S::kChannels, BoolKind{}, R"json(false)json",
       "지정한 사람은 호출어 없이 대답"},
      {"call.stopWords", S::kChannels, TextListKind{20, false},
       R"json(["멈춰", "그만", "정지", "stop"])json", "정지 명령"},
      {"call.followUpMs", S::kChannels, IntKind{0, 5000}, R"json(1500)json",
       "호출어 뒤 이어 말하기 대기(ms)"},
      {"call.earcon", S::kChannels, BoolKind{}, R"json(true)json", "부르면 효과음"},
      {"response.policy", S::kChannels, ChoiceKind{{"first", "inOrder", "latest", "important"}},
       R"json("first")json", "동시 대화 응답 정책"},
      {"response.queueMax", S::kChannels, IntKind{1, 20}, R"json(5)json",
       "기다리는 요청 최대 개수"},
      {"response.collectMs", S::kChannels, IntKind{0, 3000}, R"json(700)json",
       "중요도 비교 대기(ms)"},
      {"response.settleMs", S::kChannels, IntKind{0, 3000}, R"json(800)json",
       "먼저 끝난 말 전사 대기(ms)"},
      {"response.priorities", S::kChannels, IdNumberMapKind{}, R"json({})json", "사람별 우선순위"},
      {"response.interrupt", S::kChannels, BoolKind{}, R"json(true)json",
       "말하는 중에 새 요청이 오면 하던 말 멈추기(가장 최근 것, 중요한 것 먼저)"},
      {"voice.joinNotice", S::kChannels, TextKind{2000, true},
       R"json("할비크가 이 음성 채널에 들어왔습니다. 이 채널의 대화는 할비크가 받아 적습니다.")json",
       "입장 시 전사 고지 문구"},
      {"chatChannels", S::kChat, ChatChannelsKind{}, R"json([])json", "채팅 채널"},
      {"call.chatWakeWords", S::kChat, TextListKind{20, true}, R"json(null)json",
       "채팅 호출어(비우면 음성과 같음)"},
      {"memory.chat", S::kMemory, BoolKind{}, R"json(true)json", "등록한 채팅 채널 참고"},
      {"memory.others", S::kMemory, BoolKind{}, R"json(true)json",
       "같은 음성 채널의 다른 사람 말 참고"},
      {"memory.off", S::kMemory, BoolKind{}, R"json(false)json", "지난 대화 참고 끄기"},
      {"memory.since_days", S::kMemory, NullableNumberKind{0.0}, R"json(null)json",
       "참고할 기간(일, 비우면 전체)"},
      {"memory.recent_minutes", S::kMemory, NumberKind{0.0, 1440.0}, R"json(30)json",
       "최근 대화 원문 범위(분)"},
      {"memory.recent_records", S::kMemory, IntKind{0, 200}, R"json(20)json",
       "최근 대화 원문 개수"},
      {"memory.matches", S::kMemory, IntKind{0, 20}, R"json(5)json", "과거 기록 가져올 개수"},
      {"memory.budget_tokens", S::kMemory, NumberKind{0.0, 100000.0}, R"json(4000)json",
       "참고 분량 상한(토큰)"},
      {"voice.record", S::kMemory, BoolKind{}, R"json(false)json",
       "목소리 녹음 저장(사람 말과 할비크 말, 분석용, 7일 보관, 다음 시작부터)"},
      {"voice.stt.end_silence_ms", S::kModel, IntKind{100, 2000}, R"json(300)json",
       "말 끝 판정 시간(ms)"},
      {"voice.stt.partials", S::kModel, BoolKind{}, R"json(true)json", "중간 전사"},
      {"voice.stt.partial_interval_ms", S::kModel, IntKind{100, 5000}, R"json(400)json",
       "중간 전사 간격(ms)"},
      {"voice.stt.final_beam", S::kModel, IntKind{1, 5}, R"json(2)json", "최종 전사 정확도(빔)"},
      {"voice.stt.language", S::kModel, LanguageCodeKind{}, R"json("ko")json",
       "받아 적을 언어(비우면 자동)"},
      {"voice.tts.speed", S::kModel, NumberKind{0.5, 2.0}, R"json(1.5)json",
       "말하기 속도(1.0 보통, 기본 1.5, 저장하면 바로 적용)"},
      {"llm.context", S::kModel, IntKind{4096, 262144}, R"json(32768)json",
       "대화 모델이 한 번에 기억하는 양(토큰)"},
      {"brain.location", S::kModel, TextKind{100, false}, R"json("대한민국")json",
       "기본 위치(날씨, 검색, 추천의 기준, 비우면 자동 감지)"},
      {"llm.port", S::kModel, IntKind{1024, 65535}, R"json(8080)json", "대화 모델 포트"},
      {"features.weather", S::kFeatures, BoolKind{}, R"json(true)json", "날씨"},
      {"features.webSearch", S::kFeatures, BoolKind{}, R"json(true)json", "웹 검색"},
      {"features.meals", S::kFeatures, BoolKind{}, R"json(true)json", "식단 기록"},
      {"features.collect", S::kFeatures, BoolKind{}, R"json(true)json", "백그라운드 수집"},
      {"features.browser", S::kFeatures, BoolKind{}, R"json(true)json", "브라우저 제어(봇용 크롬)"},
      {"features.browserShare", S::kFeatures, BoolKind{}, R"json(false)json",
       "봇용 크롬창 화면공유 선택 표시(가상 모니터, Windows)"},
      {"features.schedule", S::kFeatures, BoolKind{}, R"json(true)json", "예약 알림과 정기 작업"},
      {"features.notes", S::kFeatures, BoolKind{}, R"json(true)json", "사람별 지침"},
      {"features.screen", S::kFeatures, BoolKind{}, R"json(true)json",
       "화면 보기(Windows, PC 제어에 등록한 사람만)"},
      {"mcpServers", S::kFeatures, McpServersKind{}, R"json([])json", "MCP 서버"},
      {"collect.targets", S::kCollect, CollectTargetsKind{}, R"json([])json", "수집 대상"},
      {"collect.keepDays", S::kCollect, IntKind{1, 365}, R"json(30)json", "보관 기간(일)"},
      {"collect.notifyChannel", S::kCollect, IdKind{}, R"json(null)json",
       "새 글을 알릴 채팅 채널(등록한 채널, 비우면 알리지 않음)"},
      {"collect.digestHour", S::kCollect, IntKind{0, 23}, R"json(9)json",
       "하루 요약을 보낼 시각(시)"},
      {"schedule.chatChannel", S::kSchedule, IdKind{}, R"json(null)json",
       "음성으로 맡긴 알림을 그 사람이 음성 채널에 없을 때 보낼 채팅 채널(등록한 채널)"},
      {"pcControl.allowedUsers", S::kPcControl, IdListKind{}, R"json([])json",
       "PC 제어를 시킬 수 있는 사람(디스코드 사용자 ID)"},
      {"pcControl.view", S::kPcControl, ChoiceKind{{"auto", "ask", "never"}}, R"json("auto")json",
       "화면 보기, 창 목록"},
      {"pcControl.click", S::kPcControl, ChoiceKind{{"auto", "ask", "never"}}, R"json("ask")json",
       "누르기(버튼, 메뉴, 화면의 한 점)"},
      {"pcControl.type", S::kPcControl, ChoiceKind{{"auto", "ask", "never"}}, R"json("ask")json",
       "글자·키 입력"},
      {"pcControl.run", S::kPcControl, ChoiceKind{{"auto", "ask", "never"}}, R"json("ask")json",
       "프로그램 실행"},
      {"pcControl.screenExclude", S::kPcControl, TextListKind{100, false},
       R"json(["1Password", "Bitwarden", "KeePass", "KeePassXC"])json",
       "화면 보기에서 뺄 프로그램(파일 이름, 은행·비밀번호 관리자 등)"},
      {"game.detect", S::kGame, BoolKind{}, R"json(true)json", "게임 감지"},
      {"game.games", S::kGame, TextListKind{100, false}, R"json([])json",
       "게임으로 볼 프로그램(파일 이름, 예: MyGame.exe)"},
      {"game.otherRoomGb", S::kGame, NumberKind{0.0, 8.0}, R"json(1.0)json",
       "평소 다른 프로그램용으로 남길 VRAM(GB)"},
      {"game.reserveGb", S::kGame, NumberKind{0.0, 32.0}, R"json(8.0)json",
       "게임 중 게임용으로 비울 VRAM(GB)"},
      {"game.revertSeconds", S::kGame, IntKind{0, 600}, R"json(30)json",
       "게임이 끝난 뒤 평소 배치로 돌아가기까지(초)"},
      {"game.pauseInGame", S::kGame, BoolKind{}, R"json(false)json",
       "게임 중 일시정지(대답하지 않음)"},
      {"game.notGames", S::kGame, TextListKind{100, false}, R"json([])json",
       "게임이 아닌 프로그램(파일 이름)"},
      {"app.closeButton", S::kApp, ChoiceKind{{"quit", "tray"}}, R"json("quit")json",
       "창 닫기(X) 버튼을 누르면"},
  };
  return table;
}

// Turns the rows into fields by parsing each default, so that the text 1.5 becomes a number and a
// bracketed text an array that can be compared with incoming values.
std::vector<SettingField> build_table() {
  std::vector<SettingField> fields;
  fields.reserve(rows().size());
  for (const Row& row : rows()) {
    auto value = base::parse_json(row.default_json);
    if (!value) std::abort();  // the table above is fixed at build time
    fields.push_back({row.path, row.screen, row.kind, std::move(*value), row.label});
  }
  return fields;
}

// A JSON number written as a whole number that fits a signed 64-bit integer.
std::optional<int64_t> json_int64(const Json& v) {
  // Has to come first, because is_number_integer is true for unsigned values as well. A value
  // above 9223372036854775807 would turn negative in the cast, so it is refused.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Numbers stored as floating point end here, so 30.0 is no whole number for this check although
  // 30 is.
  return std::nullopt;
}

// True for an empty text as well; is_id_text rules that out by length.
bool is_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 17 to 20 ASCII digits: the written form of a Discord ID.
bool is_id_text(std::string_view s) {
  return s.size() >= 17 && s.size() <= 20 && is_ascii_digits(s);
}

// IDs have to arrive as strings; a bare JSON number is refused even when its digits would fit.
bool is_id_string(const Json& v) {
  return v.is_string() && is_id_text(v.get_ref<const std::string&>());
}

// Surrounding white space does not count towards a limit. Only the measuring trims: the value that
// gets stored keeps its spaces.
size_t trimmed_length(const std::string& s) {
  return base::count_scalars(base::trim_white_space(s));
}

// The value check, with one overload per kind and no catch-all, so a kind added to the variant
// does not compile until it has a rule here. It keeps a reference to the value, which has to
// outlive the visit.
struct Accepts {
  const Json& v;

  bool operator()(const BoolKind&) const { return v.is_boolean(); }
  // Both bounds are included. With limits 1 and 10, the value 10 passes, while 11, 5.5 and 10.0
  // fail, the last because it is stored as floating point.
  bool operator()(const IntKind& k) const {
    auto n = json_int64(v);
    return n && *n >= k.min && *n <= k.max;
  }
  // Whole numbers pass too, and both bounds are included: for speech speed, limited to 0.5 and
  // 2.0, the value 2 is taken and 2.1 is not.
  bool operator()(const NumberKind& k) const {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return d >= k.min && d <= k.max;
  }
  // Null is a value of its own here, and the lower bound is excluded: for memory.since_days, with
  // its bound of 0.0, null and 0.5 pass but 0 fails. There is no upper bound.
  bool operator()(const NullableNumberKind& k) const {
    if (v.is_null()) return true;
    return v.is_number() && v.get<double>() > k.min_exclusive;
  }
  // The limits apply to the trimmed text. discord.commandName needs 1 to 32, so three spaces count
  // as 0 and fail; brain.location allows 0 to 100, so an empty text passes.
  bool operator()(const TextKind& k) const {
    if (!v.is_string()) return false;
    size_t n = trimmed_length(v.get_ref<const std::string&>());
    return n <= k.max && (!k.non_empty || n >= 1);
  }
  // Null is settled first: call.chatWakeWords takes it, voice.wakeWords does not. An empty list
  // passes for both, as only the maximum number of items is checked.
  bool operator()(const TextListKind& k) const {
    if (v.is_null()) return k.nullable;
    if (!v.is_array() || v.size() > k.max_items) return false;
    for (const Json& item : v) {
      if (!item.is_string()) return false;
      // Each item needs 1 to 64 scalars after trimming, so one blank entry refuses the whole list.
      // Repeated entries are not looked for.
      size_t n = trimmed_length(item.get_ref<const std::string&>());
      if (n < 1 || n > 64) return false;
    }
    return true;
  }
  // Matches the whole text and its case: "wakeWord" is a choice of call.mode, "wakeword" is not.
  bool operator()(const ChoiceKind& k) const {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    for (std::string_view value : k.values) {
      if (s == value) return true;
    }
    return false;
  }
  // Takes null or 2 to 8 ASCII letters and hyphens. "ko" and "zh-Hant" pass; "k" is too short and
  // "ko_KR" fails on the underscore.
  bool operator()(const LanguageCodeKind&) const {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() < 2 || s.size() > 8) return false;
    for (char c : s) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && c != '-') return false;
    }
    return true;
  }
  // An unset ID is null; an empty string is refused because it is shorter than 17 digits.
  bool operator()(const IdKind&) const { return v.is_null() || is_id_string(v); }
  // An empty list passes, which is also the default of the fields of this kind.
  bool operator()(const IdListKind&) const {
    if (!v.is_array()) return false;
    for (const Json& item : v) {
      if (!is_id_string(item)) return false;
    }
    return true;
  }
  // Keys have to be written like IDs and values have to be whole numbers. Negative numbers pass
  // and no range is checked; an empty object passes too.
  bool operator()(const IdNumberMapKind&) const {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!is_id_text(it.key()) || !json_int64(it.value())) return false;
    }
    return true;
  }
  // This kind and the two below are only checked for being an array. What the entries hold is left
  // to core::parse_settings, which write_changes runs on the whole object before it writes.
  bool operator()(const ChatChannelsKind&) const { return v.is_array(); }
  bool operator()(const McpServersKind&) const { return v.is_array(); }
  bool operator()(const CollectTargetsKind&) const { return v.is_array(); }
};

// These texts become the `type` member of a field's JSON form, so whoever reads the
// settings_fields reply depends on their spelling. As with Accepts, a new kind needs its own
// overload before this compiles.
struct KindName {
  std::string_view operator()(const BoolKind&) const { return "bool"; }
  std::string_view operator()(const IntKind&) const { return "int"; }
  std::string_view operator()(const NumberKind&) const { return "number"; }
  std::string_view operator()(const NullableNumberKind&) const { return "nullableNumber"; }
  std::string_view operator()(const TextKind&) const { return "text"; }
  std::string_view operator()(const TextListKind&) const { return "textList"; }
  std::string_view operator()(const ChoiceKind&) const { return "choice"; }
  std::string_view operator()(const LanguageCodeKind&) const { return "languageCode"; }
  std::string_view operator()(const IdKind&) const { return "id"; }
  std::string_view operator()(const IdListKind&) const { return "idList"; }
  std::string_view operator()(const IdNumberMapKind&) const { return "idNumberMap"; }
  std::string_view operator()(const ChatChannelsKind&) const { return "chatChannels"; }
  std::string_view operator()(const McpServersKind&) const { return "mcpServers"; }
  std::string_view operator()(const CollectTargetsKind&) const { return "collectTargets"; }
};

// The kind's limits as members of the field's JSON form.
struct AddLimits {
  // A reference, so that the temporary visitor writes straight into the caller's object.
  Json& out;

  void operator()(const IntKind& k) const {
    out["min"] = k.min;
    out["max"] = k.max;
  }
  void operator()(const NumberKind& k) const {
    out["min"] = k.min;
    out["max"] = k.max;
  }
  // Uses a key of its own instead of `min`, because this bound is itself refused.
  void operator()(const NullableNumberKind& k) const { out["min_exclusive"] = k.min_exclusive; }
  void operator()(const TextKind& k) const {
    out["max"] = k.max;
    out["non_empty"] = k.non_empty;
  }
  void operator()(const TextListKind& k) const {
    out["max_items"] = k.max_items;
    out["nullable"] = k.nullable;
  }
  void operator()(const ChoiceKind& k) const {
    Json values = Json::array();
    for (std::string_view v : k.values) values.push_back(std::string(v));
    out["values"] = std::move(values);
  }
  // Takes the kinds that have no limits and adds nothing. The plain overloads above win over the
  // template for their own kinds. A new kind with limits needs an overload here by hand: without
  // one it still compiles, but its limits do not reach the JSON.
  template <class K>
  void operator()(const K&) const {}
};

}  // namespace

// The result becomes the `screen` member of a field's JSON form.
std::string_view screen_name(SettingsScreen screen) {
  switch (screen) {
    case S::kBot:
      return "bot";
    case S::kChannels:
      return "channels";
    case S::kChat:
      return "chat";
    case S::kMemory:
      return "memory";
    case S::kModel:
      return "model";
    case S::kFeatures:
      return "features";
    case S::kCollect:
      return "collect";
    case S::kGame:
      return "game";
    case S::kSchedule:
      return "schedule";
    case S::kPcControl:
      return "pcControl";
    case S::kApp:
      return "app";
  }
  // Reached only for a value that matches none of the cases; a new enumerator without a case would
  // therefore be reported as "app".
  return "app";
}

std::string_view kind_type_name(const FieldKind& kind) { return std::visit(KindName{}, kind); }

// Built on the first call; C++ makes that initialization happen once even when threads race for
// it. The table never changes afterwards, so references and pointers into it hold until static
// objects are destroyed at exit.
const std::vector<SettingField>& setting_field_table() {
  static const std::vector<SettingField> table = build_table();
  return table;
}

// Hands out a full copy, defaults included; setting_field_table avoids that for callers that only
// read.
std::vector<SettingField> setting_fields() { return setting_field_table(); }

// A linear search for the exact full path; a parent such as "voice.tts" is no field and gives
// null. The pointer refers into the shared table and is not the caller's to free.
const SettingField* find_setting_field(std::string_view path) {
  for (const SettingField& field : setting_field_table()) {
    if (field.path == path) return &field;
  }
  return nullptr;
}

// Answers yes or no for this one value; the message is left to the caller, as edit_object does
// when it names the field.
bool field_accepts(const SettingField& field, const Json& value) {
  return std::visit(Accepts{value}, field.kind);
}

// Describes one field to the screens. call.similarity, for example, gets type "number", min 0.0,
// max 0.5 and default 0.2 along with its path, screen and label.
Json setting_field_json(const SettingField& field) {
  Json out = Json::object();
  out["path"] = std::string(field.path);
  out["screen"] = std::string(screen_name(field.screen));
  out["type"] = std::string(kind_type_name(field.kind));
  // Which limit members appear depends on the kind, so a reader has to look at `type` before
  // expecting `min`, `max` or `values`.
  std::visit(AddLimits{out}, field.kind);
  out["default"] = field.default_value;
  out["label"] = std::string(field.label);
  return out;
}

}  // namespace halvik::admin
