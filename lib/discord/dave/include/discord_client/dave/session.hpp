#pragma once

// One member's DAVE session for a voice connection: it follows the voice
// gateway's DAVE opcodes (21-31, JSON and binary), keeps the MLS group, and
// holds the frame encryptor and the per-sender decryptors. It does no I/O:
// the voice connection feeds it opcode payloads and sends what it returns.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "discord_client/dave/frame_crypto.hpp"
#include "discord_client/dave/result.hpp"
#include "discord_client/mls/group.hpp"

namespace discord_client::dave {

constexpr int kMaxProtocolVersion = 1;

// Voice gateway opcodes of the protocol.
namespace op {
constexpr int kClientsConnect = 11;
constexpr int kClientDisconnect = 13;
constexpr int kPrepareTransition = 21;
constexpr int kExecuteTransition = 22;
constexpr int kReadyForTransition = 23;
constexpr int kPrepareEpoch = 24;
constexpr int kExternalSenderPackage = 25;
constexpr int kKeyPackage = 26;
constexpr int kProposals = 27;
constexpr int kCommitWelcome = 28;
constexpr int kAnnounceCommitTransition = 29;
constexpr int kWelcome = 30;
constexpr int kInvalidCommitWelcome = 31;
}  // namespace op

// A message for the voice gateway: a JSON text or a binary frame.
struct Outbound {
  int opcode = 0;
  std::optional<nlohmann::json> json;  // the whole {"op","d"} object
  Bytes binary;                        // the whole binary message, opcode byte first
};

// The identity bytes of a user's basic credential: the user id, big-endian.
Bytes user_identity(uint64_t user_id);
// The media key ratchet base secret's exporter context: the user id, little-endian.
Bytes sender_context(uint64_t user_id);

class Session {
 public:
  using ClockFn = std::function<Clock::time_point()>;
  Session(uint64_t self_user_id, uint64_t channel_id, ClockFn clock = Clock::now);
  ~Session();

  // The protocol version from select_protocol_ack (op 4).
  std::vector<Outbound> on_select_protocol_ack(int protocol_version);
  // A JSON opcode from the gateway with its "d" object.
  Result<std::vector<Outbound>> on_json(int opcode, const nlohmann::json& d);
  // A binary message from the gateway: sequence number, opcode, payload.
  Result<std::vector<Outbound>> on_binary(const Bytes& message);
  // The last binary sequence number received.
  std::optional<uint16_t> last_sequence() const { return last_sequence_; }

  int protocol_version() const { return protocol_version_; }
  bool ready() const;  // media can be encrypted with the group's keys
  std::optional<uint64_t> epoch() const;
  Bytes epoch_authenticator() const;
  std::vector<uint64_t> members() const;
  const mls::Group* group() const { return group_.get(); }
  std::string last_error() const { return last_error_; }

  // Media. encrypt() returns false when no key is there yet (the frame is
  // not sent). receive() returns the frames ready for playback from that
  // user: a protocol frame that no key opens yet is held (up to
  // kMaxHeldFrames per user, for kHoldTime) and comes out, in order, with
  // the next frame that decrypts or from release_held() once keys arrive.
  bool encrypt(const uint8_t* frame, size_t size, Bytes& out);
  struct Released {
    uint64_t user_id;
    Bytes frame;
  };
  std::vector<Bytes> receive(uint64_t user_id, const uint8_t* frame, size_t size);
  // One frame without holding: the caller keeps frames that come back `hold`
  // and offers them again later (the voice connection does).
  enum class FrameResult { ok, hold, drop };
  FrameResult decrypt(uint64_t user_id, const uint8_t* frame, size_t size, Bytes& out);
  std::vector<Released> release_held();

  // After a run of frames that the group's keys do not open (our group is
  // out of step with the others'), the messages that get us out of it: an
  // invalid commit/welcome report (op 31) and a new key package, so that the
  // gateway removes us and adds us again. Empty otherwise; call after
  // decrypting.
  std::vector<Outbound> take_recovery();

  static constexpr size_t kMaxHeldFrames = 50;
  // Undecryptable frames in a row (two seconds of one speaker) that start a
  // recovery.
  static constexpr int kFailuresBeforeRecovery = 100;
  static constexpr std::chrono::milliseconds kHoldTime{1000};

 private:
  struct Held {
    Clock::time_point at;
    Bytes frame;
  };

  void reset_group();
  std::vector<Outbound> new_key_package();
  void create_local_group();
  Result<std::vector<Outbound>> handle_json(int opcode, const nlohmann::json& d);
  Result<std::vector<Outbound>> handle_proposals(mls::Reader& r);
  std::vector<Outbound> handle_commit(uint16_t transition_id, const Bytes& commit);
  std::vector<Outbound> handle_welcome(uint16_t transition_id, const Bytes& welcome);
  // The state after a commit of another member, or after a welcome.
  Result<std::shared_ptr<mls::Group>> next_group(const Bytes& commit) const;
  Result<std::shared_ptr<mls::Group>> welcomed_group(const Bytes& welcome) const;
  std::vector<Outbound> invalid(uint16_t transition_id, const std::string& why);
  std::vector<Outbound> adopt(std::shared_ptr<mls::Group> g, uint16_t transition_id);
  void install_receive_ratchets();
  void execute_transition(uint16_t transition_id);
  Result<void> check_group(const mls::Group& g) const;
  std::shared_ptr<KeyRatchet> ratchet_for(uint64_t user_id) const;
  Outbound ready_for(uint16_t transition_id) const;
  FrameDecryptor& decryptor(uint64_t user_id);
  bool downgrade_pending() const;
  bool try_decrypt(uint64_t user_id, const uint8_t* frame, size_t size, Bytes& out, bool& keep);

  uint64_t self_user_id_;
  uint64_t channel_id_;
  ClockFn clock_;
  int protocol_version_ = 0;
  std::optional<uint16_t> last_sequence_;
  std::string last_error_;

  std::optional<mls::ExternalSender> external_sender_;
  mls::KeyPair signature_key_;
  std::optional<mls::KeyPackageBundle> key_package_;
  std::shared_ptr<mls::Group> group_;    // established group (or our local one)
  bool established_ = false;             // joined or our commit accepted
  std::shared_ptr<mls::Group> pending_;  // the state after our own commit
  Bytes pending_commit_;
  std::set<uint64_t> recognized_users_;

  // Transitions announced but not yet executed, by id, with their version.
  std::map<uint16_t, int> transitions_;
  uint16_t last_transition_ = 0;  // the last transition adopted or executed
  int failure_run_ = 0;           // frames in a row the group's keys did not open
  std::shared_ptr<KeyRatchet> next_send_ratchet_;

  FrameEncryptor encryptor_;
  std::map<uint64_t, FrameDecryptor> decryptors_;
  std::map<uint64_t, std::deque<Held>> held_;
};

}  // namespace discord_client::dave
