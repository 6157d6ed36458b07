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
#include <korvel/foundation/KVNRequestReload.h>
#include <korvel/foundation/KeyedArchive.h>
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

// A beacon read back from the store to be sent has its URL written straight
// from its archive where the archive is one as stored (text, numbers and
// booleans); otherwise its record is restored. Either way the URL is the one
// its restored record gives. The archives here put their keys in an order no
// record writes, so a request still carrying the bytes as they were stored
// shows the archive was read directly.
TEST_F(KVRBeaconURLTest, ABeaconReadBackGoesOutWithItsRecordsURL) {
  struct Row {
    const char* name;
    const char* className;
    int type;
    std::optional<std::string> event;
    KVRParameters parameters;
    bool withParameters;
    std::optional<double> time;     // written as a double
    std::optional<int64_t> intTime;  // written as an integer
    std::string uuid;
    bool direct;  // written from the archive, not through a record
  };
  const KVRParameters simple{{"type", "share"},
                             {"hostile", "a&b=c#d e+f%20/\xE2\x82\xAC\n"},
                             {"", ""},
                             {"negative", -42},
                             {"min", std::numeric_limits<int64_t>::min()},
                             {"max", std::numeric_limits<int64_t>::max()},
                             {"double", 3.25},
                             {"float", 0.5f},
                             {"third", 1.0 / 3.0},
                             {"yes", true},
                             {"no", false}};
  const std::vector<Row> rows = {
      {"user event", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt, simple, true,
       1700000000.5, std::nullopt, "U-1", true},
      {"whole-second time as an integer", "KVRUserEventBeacon", KVRBeaconTypeUserEvent,
       std::nullopt, simple, true, std::nullopt, 1700000000, "U-2", true},
      {"no parameters at all", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt, {},
       true, 1700000000.0, std::nullopt, "U-3", true},
      {"watch tagged", "KVRTaggedBeacon", KVRBeaconTypeWatchTagged, std::nullopt, simple, true,
       1700000000.0, std::nullopt, "U-4", true},
      {"test tagged", "KVRTaggedBeacon", KVRBeaconTypeTestTagged, std::nullopt, simple, true,
       1700000000.0, std::nullopt, "U-5", true},
      {"web initiated with its event", "KVRWebInitiatedBeacon", KVRBeaconTypeWebInitiated,
       "a/b c?d", simple, true, 1700000000.0, std::nullopt, "U-6", true},
      {"a constant event ignores the stored one", "KVRStartupBeacon", KVRBeaconTypeStartup,
       "ignored", simple, true, 1700000000.0, std::nullopt, "U-7", true},
      {"a dictionary value", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt,
       {{"a", "b"}, {"d", KVRParameters{{"k", "v w"}}}}, true, 1700000000.0, std::nullopt, "U-8",
       false},
      {"a list value", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt,
       {{"l", KVRList{"x", 1}}}, true, 1700000000.0, std::nullopt, "U-9", false},
      {"a date value", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt,
       {{"t", KVRDate{1700000000.5}}}, true, 1700000000.0, std::nullopt, "U-10", false},
      {"an unsigned value", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt,
       {{"u", std::numeric_limits<uint64_t>::max()}}, true, 1700000000.0, std::nullopt, "U-11",
       false},
      {"a URL value", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt,
       {{"u", KVRURL{"https://x.example/?a=b"}}}, true, 1700000000.0, std::nullopt, "U-12", false},
      {"no parameters key", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt, {}, false,
       1700000000.0, std::nullopt, "U-13", false},
      {"no creation time", "KVRUserEventBeacon", KVRBeaconTypeUserEvent, std::nullopt, simple,
       true, std::nullopt, std::nullopt, "U-14", false},
  };
  KVRBeacon::registerRequestRestorer();
  const std::string kind(KVRBeacon::kRestorationKind);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeyedArchiver coder;
    coder.encodeInt("beaconType", row.type);
    if (row.withParameters) coder.encodeObject("parameters", row.parameters);
    if (row.time) coder.encodeDouble("creationTimestamp", *row.time);
    if (row.intTime) coder.encodeInt("creationTimestamp", *row.intTime);
    coder.encodeObject("uuid", row.uuid);
    coder.encodeObject("$class", std::string(row.className));
    if (row.event) coder.encodeObject("beaconEvent", *row.event);
    coder.encodeObject("inid", std::string("STORED"));
    coder.encodeObject("appVersion", std::string("0.9"));
    const std::string payload = coder.encodedData();

    const auto restored = KVNRequestRestorers::restore(kind, payload);
    const auto readBack = KVNReloadRequest(kind, payload);
    ASSERT_TRUE(restored && readBack);
    const auto expected = restored->buildEndpoint();
    const auto url = readBack->buildEndpoint();
    ASSERT_TRUE(expected && url);
    EXPECT_EQ(url->urlString(), expected->urlString());
    EXPECT_EQ(readBack->restorationPayload() == payload, row.direct);
    EXPECT_EQ(readBack->priority(), restored->priority());
    EXPECT_EQ(readBack->configurationPolicy(), restored->configurationPolicy());
    EXPECT_EQ(readBack->backgroundSessionRetryCount(), restored->backgroundSessionRetryCount());
    EXPECT_EQ(readBack->restorationKind(), restored->restorationKind());

    // The configuration as it is when the URL is built.
    configure({"https://other.example.org/c/{inid}/{devicemodel}?y=2", "J", "Pixel,7", "2.0"});
    EXPECT_EQ(readBack->buildEndpoint()->urlString(), restored->buildEndpoint()->urlString());
    configure({"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "I", "m", "1.0"});
  }

  // A name twice in the stored parameters (the later value wins in its
  // place, as the record reads it): left to the record.
  {
    KeyedArchiver coder;
    coder.encodeObject("$class", std::string("KVRUserEventBeacon"));
    coder.encodeObject("parameters", KVRParameters{{"n1", "first"}, {"zz", "x"}, {"n2", "second"}});
    coder.encodeDouble("creationTimestamp", 1700000000.0);
    coder.encodeObject("uuid", std::string("U-twice"));
    coder.encodeInt("beaconType", KVRBeaconTypeUserEvent);
    std::string payload = coder.encodedData();
    const size_t second = payload.find("n2");
    ASSERT_NE(second, std::string::npos);
    payload[second + 1] = '1';  // {"n1": "first", "zz": "x", "n1": "second"}
    const auto restored = KVNRequestRestorers::restore(kind, payload);
    const auto readBack = KVNReloadRequest(kind, payload);
    ASSERT_TRUE(restored && readBack);
    EXPECT_EQ(readBack->buildEndpoint()->urlString(), restored->buildEndpoint()->urlString());
    EXPECT_NE(readBack->buildEndpoint()->urlString().find("&n1=second&zz=x"), std::string::npos)
        << readBack->buildEndpoint()->urlString();
  }

  // Damaged archives are no requests, whichever way they are read.
  KeyedArchiver coder;
  coder.encodeObject("$class", std::string("KVRUserEventBeacon"));
  coder.encodeObject("parameters", simple);
  coder.encodeDouble("creationTimestamp", 1700000000.0);
  coder.encodeObject("uuid", std::string("U"));
  coder.encodeInt("beaconType", KVRBeaconTypeUserEvent);
  const std::string whole = coder.encodedData();
  for (size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(KVNReloadRequest(kind, whole.substr(0, length))) << length;
  }
  EXPECT_FALSE(KVNReloadRequest(kind, whole + "x"));
}

// A beacon sent from the request its report call handed over and the same
// beacon read back from what was stored go out with the same URL.
TEST_F(KVRBeaconURLTest, SentFromMemoryOrReadBackTheURLIsTheSame) {
  configure({"https://b.example.com/b/{inid}/{appversion}/{devicemodel}?x=1", "I", "iPhone14,2",
             "1.0"});
  struct Report {
    KVRBeaconType type;
    KVRParameters parameters;
    std::optional<std::string> event;
  };
  const std::vector<Report> reports = {
      {KVRBeaconTypeUserEvent, {{"type", "share"}, {"n", 3}, {"d", 0.1}, {"b", true}}, std::nullopt},
      {KVRBeaconTypeUserEvent, {{"nested", KVRParameters{{"k", "v"}}}, {"l", KVRList{1, "x"}}},
       std::nullopt},
      {KVRBeaconTypeWebInitiated, {{"hostile", "a&b=c d/\xE2\x82\xAC"}}, "web event/1"},
      {KVRBeaconTypeWatchTagged, {{"w", "1"}}, std::nullopt},
      {KVRBeaconTypeStartup, {{kKVRTagDuration, 1.5}}, std::nullopt},
  };
  for (const auto& report : reports) {
    if (report.event) {
      ASSERT_TRUE(KVRBeacon::sendBeaconOfType(report.type, report.parameters, report.event));
    } else {
      ASSERT_TRUE(KVRBeacon::sendBeaconOfType(report.type, report.parameters));
    }
  }
  const auto requests = executor_->requests();
  ASSERT_EQ(requests.size(), reports.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto payload = requests[i].restorationPayload();
    ASSERT_TRUE(payload);
    const auto readBack = KVNReloadRequest(requests[i].restorationKind(), *payload);
    ASSERT_TRUE(readBack);
    const auto fromMemory = requests[i].buildEndpoint();
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ(readBack->buildEndpoint()->urlString(), fromMemory->urlString());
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
