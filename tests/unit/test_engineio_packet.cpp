/*
 * Checks the Engine.IO text format in both directions. decode_packet reads one WebSocket frame,
 * decode_payload splits a polling body into packets, and the encoders build what the server sends
 * back. Malformed input gives an empty optional, and a polling body is accepted whole or not at
 * all.
 */
#include "hub/engineio_packet.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace ombrix::hub::engineio;

namespace {
// The two helpers build expected packets; binary data exists only as a message, so bytes takes no
// type.
Packet text(PacketType t, std::string data = {}) { return Packet{t, std::move(data), false}; }
Packet bytes(std::string data) { return Packet{PacketType::message, std::move(data), true}; }
}  // namespace

TEST(EngineIoPacket, DecodesOnePacketOfEachTypeAndRefusesTheRest) {
  // The first character, "0" to "6", is the type and the rest is data taken as it stands:
  // "42[\"a\"]" is a message holding "2[\"a\"]". An empty frame or any other first character is
  // refused.
  const std::pair<std::string_view, std::optional<Packet>> cases[] = {
      {"0", text(PacketType::open)},
      {"1", text(PacketType::close)},
      {"2", text(PacketType::ping)},
      {"2probe", text(PacketType::ping, "probe")},
      {"3probe", text(PacketType::pong, "probe")},
      {"42[\"a\"]", text(PacketType::message, "2[\"a\"]")},
      {"4", text(PacketType::message, "")},
      {"5", text(PacketType::upgrade)},
      {"6", text(PacketType::noop)},
      {"4\x1e" "4", text(PacketType::message, "\x1e" "4")},  // a WebSocket frame is never split
      {"", std::nullopt},
      {"7", std::nullopt},
      {"x4", std::nullopt},
      {"b4AQ==", std::nullopt},  // Base64 binary exists only in polling bodies
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(decode_packet(input), expected) << input;
}

TEST(EngineIoPacket, SplitsPollingBodiesOnTheRecordSeparator) {
  using Packets = std::vector<Packet>;
  // A piece that starts with "b" is a binary message in Base64, so "bAQID" gives the bytes 1, 2,
  // 3. The literals are split after \x1e because a hex escape would also swallow the digits that
  // follow it.
  const std::pair<std::string_view, std::optional<Packets>> cases[] = {
      {"40", Packets{text(PacketType::message, "0")}},
      {"40\x1e" "42[\"x\",1]\x1e" "3", Packets{text(PacketType::message, "0"), text(PacketType::message, "2[\"x\",1]"),
                                              text(PacketType::pong)}},
      {"bAQID", Packets{bytes("\x01\x02\x03")}},
      {"4a\x1e" "bAA==", Packets{text(PacketType::message, "a"), bytes(std::string(1, '\0'))}},
      {"1", Packets{text(PacketType::close)}},
      {"", std::nullopt},
      {"\x1e", std::nullopt},            // two empty pieces
      {"40\x1e", std::nullopt},          // trailing separator leaves an empty piece
      {"40\x1e\x1e" "41", std::nullopt},  // empty piece in the middle
      {"40\x1e" "9", std::nullopt},      // one bad piece spoils the body
      {"b***", std::nullopt},            // not Base64
      {"bAQI", std::nullopt},            // Base64 without its padding
  };
  // PrintToString escapes the separator, which would be invisible in a failure message.
  for (const auto& [input, expected] : cases) EXPECT_EQ(decode_payload(input), expected) << testing::PrintToString(input);
}

TEST(EngineIoPacket, EncodesPacketsPayloadsAndTheOpenPacket) {
  EXPECT_EQ(encode_packet(PacketType::message, "2[\"a\"]"), "42[\"a\"]");
  EXPECT_EQ(encode_packet(PacketType::ping), "2");
  // The separator goes between packets and never after the last one, since the decoder refuses a
  // body that ends in an empty piece.
  EXPECT_EQ(encode_payload({"40{\"sid\":\"a\"}", "2", "42[\"x\"]"}), "40{\"sid\":\"a\"}\x1e" "2\x1e" "42[\"x\"]");
  EXPECT_EQ(encode_payload({"6"}), "6");
  EXPECT_EQ(encode_payload({}), "");

  // The values are the session id, whether an upgrade is offered, the ping interval and timeout,
  // and the largest payload. The JSON is parsed before comparing, so the order of its keys is
  // free.
  std::string open = encode_open({"abc", true, 25000, 20000, 1000000});
  ASSERT_EQ(open.front(), '0');
  EXPECT_EQ(nlohmann::json::parse(open.substr(1)),
            nlohmann::json::parse(R"({"sid":"abc","upgrades":["websocket"],"pingInterval":25000,)"
                                  R"("pingTimeout":20000,"maxPayload":1000000})"));
  // Without an upgrade the list is still sent, but empty.
  EXPECT_EQ(nlohmann::json::parse(encode_open({"abc", false}).substr(1))["upgrades"], nlohmann::json::array());
}
