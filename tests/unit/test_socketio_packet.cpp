#include "hub/socketio_packet.hpp"

#include <gtest/gtest.h>

using namespace ombrix::hub::socketio;

namespace {
Packet make(PacketType type, std::optional<Json> data = std::nullopt, std::string nsp = "/",
            std::optional<std::uint64_t> id = std::nullopt, std::uint64_t attachments = 0) {
  Packet p;
  p.type = type;
  p.data = std::move(data);
  p.nsp = std::move(nsp);
  p.id = id;
  p.attachments = attachments;
  return p;
}
Json j(const char* text) { return Json::parse(text); }
}  // namespace

TEST(SocketIoPacket, DecodesWhatTheClientsSend) {
  const std::pair<std::string_view, Packet> cases[] = {
      {"0", make(PacketType::connect)},
      {"0{\"token\":\"x\"}", make(PacketType::connect, j(R"({"token":"x"})"))},
      {"0/admin,", make(PacketType::connect, std::nullopt, "/admin")},
      {"0/admin", make(PacketType::connect, std::nullopt, "/admin")},
      {"0/admin,{\"a\":1}", make(PacketType::connect, j(R"({"a":1})"), "/admin")},
      {"1", make(PacketType::disconnect)},
      {"1/admin,", make(PacketType::disconnect, std::nullopt, "/admin")},
      {"2[\"join_room\",{\"room\":\"display\"}]", make(PacketType::event, j(R"(["join_room",{"room":"display"}])"))},
      {"2[\"admin_get_clients\"]", make(PacketType::event, j(R"(["admin_get_clients"])"))},
      {"212[\"x\",1,2]", make(PacketType::event, j(R"(["x",1,2])"), "/", 12)},
      {"2/admin,7[\"x\"]", make(PacketType::event, j(R"(["x"])"), "/admin", 7)},
      {"2[42]", make(PacketType::event, j("[42]"))},
      {"2[\"é\"]", make(PacketType::event, j(R"(["é"])"))},
      {"3[]", make(PacketType::ack, j("[]"), "/", std::nullopt)},
      {"35[\"ok\"]", make(PacketType::ack, j(R"(["ok"])"), "/", 5)},
      {"4{\"message\":\"no\"}", make(PacketType::connect_error, j(R"({"message":"no"})"))},
      {"4\"no\"", make(PacketType::connect_error, j(R"("no")"))},
      {"51-[\"up\",{\"_placeholder\":true,\"num\":0}]",
       make(PacketType::binary_event, j(R"(["up",{"_placeholder":true,"num":0}])"), "/", std::nullopt, 1)},
      {"62-/x,3[{\"_placeholder\":true,\"num\":0}]",
       make(PacketType::binary_ack, j(R"([{"_placeholder":true,"num":0}])"), "/x", 3, 2)},
  };
  for (const auto& [input, expected] : cases) {
    auto got = decode(input);
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(*got, expected) << input;
  }
}

TEST(SocketIoPacket, RefusesMalformedPackets) {
  for (std::string_view bad : {
           "",                          // nothing
           "7",                         // unknown type
           "x",                         // not a type digit
           "2",                         // event without data
           "2[]",                       // event without a name
           "2{\"a\":1}",                // event data must be an array
           "2[true]",                   // a name is a text or a number
           "2[\"connect\"]",            // reserved names
           "2[\"disconnect\",1]",
           "2[\"x\"",                   // broken JSON
           "2[\"x\"]garbage",
           "0[1]",                      // connect data must be an object
           "0\"token\"",
           "1{}",                       // disconnect carries nothing
           "3",                         // ack without arguments
           "3{}",
           "4",                         // connect error without a reason
           "4[1]",
           "5[\"x\"]",                  // binary packets need an attachment count
           "5x-[\"x\"]",
           "51[\"x\"]",
           "21234567890123456789[\"x\"]",  // id too large
           "2[\"\xff\"]",               // not UTF-8
       })
    EXPECT_FALSE(decode(bad)) << testing::PrintToString(std::string(bad));
}

TEST(SocketIoPacket, RefusesDataNestedTooDeep) {
  auto nested = [](std::size_t levels) {
    return "2[\"register_device\",{\"mac\":" + std::string(levels, '[') + std::string(levels, ']') + "}]";
  };
  EXPECT_TRUE(decode(nested(30)));  // with the event's array and object: 32 levels
  EXPECT_FALSE(decode(nested(31)));
  // A guest's megabyte of brackets crashed the server once the handler copied it.
  EXPECT_FALSE(decode(nested(500000)));
  // Brackets inside strings do not count.
  EXPECT_TRUE(decode("2[\"x\",\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]"));
}

TEST(SocketIoPacket, EncodesAndRoundTrips) {
  const std::pair<Packet, std::string_view> cases[] = {
      {make(PacketType::connect, j(R"({"sid":"abc"})")), "0{\"sid\":\"abc\"}"},
      {make(PacketType::connect_error, j(R"({"message":"Invalid namespace"})"), "/admin"),
       "4/admin,{\"message\":\"Invalid namespace\"}"},
      {make(PacketType::disconnect), "1"},
      {make(PacketType::ack, j("[]"), "/", 12), "312[]"},
      {make(PacketType::event, j(R"(["x",{"b":1,"a":2}])"), "/", 3), "23[\"x\",{\"b\":1,\"a\":2}]"},
      {make(PacketType::binary_event, j(R"(["x",{"_placeholder":true,"num":0}])"), "/", std::nullopt, 1),
       "51-[\"x\",{\"_placeholder\":true,\"num\":0}]"},
  };
  for (const auto& [packet, text] : cases) {
    EXPECT_EQ(encode(packet), text);
    EXPECT_EQ(decode(text), packet) << text;
  }

  Json arg = j(R"({"mode":"slideshow","server_ts":1718400000.25})");
  EXPECT_EQ(encode_event_message("display_tick", &arg),
            "42[\"display_tick\",{\"mode\":\"slideshow\",\"server_ts\":1718400000.25}]");
  EXPECT_EQ(encode_event_message("you_are_banned", nullptr), "42[\"you_are_banned\"]");
  // text that is not UTF-8 is replaced, never thrown at the sender
  Json bad = std::string("\xff");
  EXPECT_EQ(encode_event_message("x", &bad), "42[\"x\",\"\xEF\xBF\xBD\"]");
}
