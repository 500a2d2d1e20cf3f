#include "sim/sim_behaviour.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marlby::sim {
namespace {

struct GoodCase {
  const char* text;
  SimBehaviour behaviour;
  std::uint32_t parameter;
};

TEST(SimBehaviourParse, ReadsNamesAndNumbers) {
  const GoodCase cases[] = {
      {"ready", SimBehaviour::kReady, 0},
      {"ready-after-reset", SimBehaviour::kReadyAfterReset, 1},
      {"ready-after-reset:3", SimBehaviour::kReadyAfterReset, 3},
      {"never-ready", SimBehaviour::kNeverReady, 0},
      {"no-accepted-reply", SimBehaviour::kNoAcceptedReply, 0},
      {"stop-at-packet-byte:0", SimBehaviour::kStopAtPacketByte, 0},
      {"stop-at-packet-byte:79", SimBehaviour::kStopAtPacketByte, 79},
      {"stop-after-packet:2", SimBehaviour::kStopAfterPacket, 2},
      {"stop-after-block:5", SimBehaviour::kStopAfterBlock, 5},
      {"bad-check", SimBehaviour::kBadCheck, 0},
      {"unplugged", SimBehaviour::kUnplugged, 0},
      {"slow-ack", SimBehaviour::kSlowAck, 100},
      {"slow-ack:4294967295", SimBehaviour::kSlowAck, 4294967295u},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto options = ParseSimBehaviour(c.text, &error);
    ASSERT_TRUE(options.has_value()) << error;
    EXPECT_EQ(options->behaviour, c.behaviour);
    EXPECT_EQ(options->parameter, c.parameter);
    EXPECT_TRUE(options->recordPayload);
  }
}

struct BadCase {
  const char* text;
  const char* mustMention;
};

TEST(SimBehaviourParse, RefusesWithAMessageThatSaysWhy) {
  const BadCase cases[] = {
      {"", "unknown"},
      {"Ready", "unknown"},
      {"redy", "known: ready"},
      {"ready:1", "takes no number"},
      {"unplugged:", "takes no number"},
      {"stop-at-packet-byte", "needs a number"},
      {"stop-after-packet", "needs a number"},
      {"stop-at-packet-byte:80", "0 to 79"},
      {"stop-after-packet:0", "1 to 4294967295"},
      {"slow-ack:", "bad number"},
      {"slow-ack:x", "bad number \"x\""},
      {"slow-ack:-1", "bad number"},
      {"slow-ack:+5", "bad number"},
      {"slow-ack:5x", "bad number"},
      {"slow-ack: 5", "bad number"},
      {"slow-ack:4294967296", "bad number"},
      {"ready-after-reset:0", "1 to 4294967295"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseSimBehaviour(c.text, &error).has_value());
    EXPECT_NE(error.find(c.mustMention), std::string::npos) << error;
    EXPECT_FALSE(ParseSimBehaviour(c.text, nullptr).has_value());
  }
}

TEST(SimBehaviourList, EveryEntryParsesBackToItself) {
  std::set<std::string_view> names;
  for (const SimBehaviourInfo& info : SimBehaviours()) {
    SCOPED_TRACE(std::string(info.name));
    EXPECT_TRUE(names.insert(info.name).second) << "name listed twice";
    EXPECT_FALSE(info.description.empty());
    EXPECT_EQ(&SimBehaviourInfoFor(info.behaviour), &info);
    SimOptions options;
    options.behaviour = info.behaviour;
    options.parameter = info.takesNumber ? info.maxNumber : 0;
    const std::string text = SimBehaviourText(options);
    const auto back = ParseSimBehaviour(text, nullptr);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->behaviour, info.behaviour);
    EXPECT_EQ(back->parameter, options.parameter);
  }
  EXPECT_EQ(SimBehaviours().front().behaviour, SimBehaviour::kReady);
  // Every behaviour has its entry (kSlowAck is the last enumerator).
  for (int b = 0; b <= static_cast<int>(SimBehaviour::kSlowAck); ++b) {
    EXPECT_EQ(SimBehaviourInfoFor(static_cast<SimBehaviour>(b)).behaviour,
              static_cast<SimBehaviour>(b));
  }
}

}  // namespace
}  // namespace marlby::sim
