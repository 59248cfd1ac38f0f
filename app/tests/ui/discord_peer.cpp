// halvik-ui-suite-discord: the fake Discord on loopback with what the web
// UI's screens ask of it: the bot user and application behind a token, the
// bot's servers and a server's channels. Prints its REST address when ready
// and runs until standard input closes.

#include <discord_client/fake_discord.hpp>
#include <iostream>
#include <string>

using discord_client::fake::FakeDiscord;
using discord_client::fake::RestReply;
using nlohmann::json;

RestReply ok(json body) {
  RestReply reply;
  reply.body = std::move(body);
  return reply;
}

int main() {
  FakeDiscord discord;
  discord.set_rest_reply("GET", "/users/@me",
                         ok(json{{"id", "111111111111111111"},
                                 {"username", "halvik-bot"},
                                 {"discriminator", "0"},
                                 {"bot", true}}));
  discord.set_rest_reply(
      "GET", "/oauth2/applications/@me",
      ok(json{{"id", "222222222222222222"}, {"name", "Halvik"}, {"flags", 1 << 19}}));
  discord.set_rest_reply("GET", "/users/@me/guilds",
                         ok(json::array({{{"id", "333333333333333333"}, {"name", "우리 서버"}},
                                         {{"id", "444444444444444444"}, {"name", "연습 서버"}}})));
  discord.set_rest_reply(
      "GET", "/guilds/333333333333333333/channels",
      ok(json::array({
          {{"id", "555555555555555551"}, {"name", "일반"}, {"type", 0}, {"position", 0}},
          {{"id", "555555555555555552"}, {"name", "수다방"}, {"type", 2}, {"position", 1}},
          {{"id", "555555555555555553"}, {"name", "무대"}, {"type", 13}, {"position", 2}},
          {{"id", "555555555555555554"}, {"name", "공지"}, {"type", 5}, {"position", 3}},
      })));
  discord.set_rest_reply(
      "GET", "/guilds/444444444444444444/channels",
      ok(json::array(
          {{{"id", "666666666666666661"}, {"name", "연습 음성"}, {"type", 2}, {"position", 0}}})));
  discord.set_rest_reply("GET", "/channels/555555555555555551",
                         ok(json{{"id", "555555555555555551"},
                                 {"name", "일반"},
                                 {"topic", "아무 이야기나 하는 곳"},
                                 {"type", 0}}));
  std::cout << discord.rest_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
