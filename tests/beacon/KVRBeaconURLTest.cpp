// A beacon's URL is written into one buffer from the template's parts worked
// out once per configuration. Every case here is checked against the URL put
// together the long way, through URLComponents: the bytes must be the same.
#include <korvel/beacon/KVRBeacon.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <korvel/beacon/KVRConstants.h>
#include <korvel/foundation/KVNConfiguration.h>
#include <korvel/foundation/URLComponents.h>
#include "support/TestEnv.h"

namespace korvel {
namespace {

struct Configuration {
  std::string endpoint;
  std::optional<std::string> inid;
  std::optional<std::string> model;
  std::string appVersion;
};

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The URL assembled step by step with URLComponents.
std::optional<std::string> assembled(const Configuration& c, const KVRReliableNetworkingTask& task,
                                     KVRBeaconType type) {
  std::string templ = c.endpoint;
  std::string model;
  if (type == KVRBeaconTypeWatchTagged) {
    model = "watch";
  } else {
    for (char ch : c.model.value_or("")) model += ch == ',' ? std::string("%2C") : std::string(1, ch);
  }
  replaceAll(templ, "{inid}", c.inid.value_or(""));
  replaceAll(templ, "{appversion}", c.appVersion);
  replaceAll(templ, "{devicemodel}", model);
  auto components = URLComponents::parse(templ);
  if (!components) return std::nullopt;
  std::vector<URLQueryItem> items = {
      {"clientcreationtimestamp", task.formattedCreationTimestampString()},
      {"clientbeaconuuid", task.uuid()}};
  for (const auto& [key, value] : task.parameters()) items.push_back({key, value.description()});
  for (auto& item : components->queryItems()) items.push_back(item);
  components->setQueryItems(items);
  if (auto event = task.event()) components->appendPathComponent(*event);
  return components->string();
}

void configure(const Configuration& c) {
  KVNConfiguration::sharedInstance().update([&](KVNConfiguration::Snapshot& s) {
    s.beacons.beaconEndpoint = c.endpoint;
    s.inid = c.inid;
    s.deviceModel = c.model;
  });
  KVNConfiguration::setAppShortVersion(c.appVersion);
}

class KVRBeaconURLTest : public testing::BeaconTest {};

TEST_F(KVRBeaconURLTest, SameBytesAsTheURLAssembledFromItsComponents) {
  // One after the other on this thread: each changes one input of the last,
  // and some come back to an earlier one, so a template kept from the last
  // call that should have been worked out again shows.
  const std::vector<Configuration> configurations = {
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "I", "iPhone14,2", "1.0"},
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "J", "iPhone14,2", "1.0"},
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "J", "Mac,1,2", "1.0"},
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "J", "Mac,1,2", "2.0 beta"},
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "I", "iPhone14,2", "1.0"},
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", std::nullopt, std::nullopt,
       "1.0"},
      {"http://user:pa%20ss@h.example:0080/p%zz/{inid}/?a=%41&b&&c=d e&=v&k=#frag#ment x", "I D",
       "m", "1"},
      {"https://b.example.com", "I", "m", "1"},
      {"https://b.example.com/", "I", "m", "1"},
      {"https://b.example.com/b?", "I", "m", "1"},
      {"https://b.example.com/b#only-a-fragment", "I", "m", "1"},
      {"http://", "I", "m", "1"},
      {"http:///x", "I", "m", "1"},
      {"https://[::1]:8443/v1/{appversion}?q={devicemodel}&r={inid}", "I&D=1", "A,B", "3"},
      {"https://b.example.com/b?i={inid}&m={devicemodel}&v={appversion}", "I", "iPhone14,2", "1.0"},
      {"https://b.example.com/\xC3\xBC path/{inid}/{inid}?\xC3\xA4=\xC3\xB6", "I", "m", "1"},
      {"not a url", "I", "m", "1"},
      {"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "I", "iPhone14,2", "1.0"},
  };
  KVRParameters nested{{"k", "v w"}, {"n", 1}};
  const std::vector<KVRParameters> parameterSets = {
      {},
      {{"a", "b"}, {"type", "share"}},
      {{"hostile", "a&b=c#d e+f%20/\xE2\x82\xAC\n"},
       {"a key&=", "v"},
       {"", ""},
       {"negative", -42},
       {"max", std::numeric_limits<int64_t>::min()},
       {"unsigned", std::numeric_limits<uint64_t>::max()},
       {"double", 3.25},
       {"tiny", 1e-300},
       {"bool", true},
       {"date", KVRDate{1700000000.5}},
       {"url", KVRURL{"https://x.example/a?b=c"}},
       {"dictionary", nested},
       {"list", KVRList{"a b", 2, false}}},
  };
  const std::vector<std::optional<std::string>> events = {std::nullopt, "userevent",
                                                           "a/b c?d#e:f@g!$&'()*+,;=~%"};

  for (const auto& c : configurations) {
    configure(c);
    for (const auto& parameters : parameterSets) {
      for (const KVRBeaconType type : {KVRBeaconTypeUserEvent, KVRBeaconTypeWatchTagged}) {
        for (const auto& event : events) {
          auto task = KVRBeacon::taskOfType(type, parameters, std::nullopt);
          ASSERT_NE(task, nullptr);
          task->setEvent(event);
          EXPECT_EQ(KVRBeacon::endpointURLString(*task, type), assembled(c, *task, type))
              << c.endpoint << " inid " << c.inid.value_or("-") << " model "
              << c.model.value_or("-") << " type " << type << " event " << event.value_or("-");
        }
      }
    }
  }
}

TEST(KVRBeaconTimestampTest, CreationTimestampPrintsAsPrintfRoundsIt) {
  const double values[] = {0.0,
                           -0.0,
                           0.4,
                           0.5,
                           1.5,
                           2.5,
                           1700000000.0,
                           1700000000.49999,
                           1700000000.5,
                           1700000001.5,
                           4503599627370495.5,
                           9007199254740991.0,
                           9007199254740992.0,
                           1e300,
                           -0.4,
                           -1700000000.5,
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const double value : values) {
    KVRReliableNetworkingTask task;
    task.setCreationTimestamp(value);
    char expected[512];
    std::snprintf(expected, sizeof expected, "%.0f", value);
    EXPECT_EQ(task.formattedCreationTimestampString(), expected) << value;
  }
}

}  // namespace
}  // namespace korvel
