// The outbox on disk: order, read-back after a restart, recovery of interrupted writes,
// bounds, back-off and file modes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorvin_networking/erasure.hpp"
#include "quorvin_networking/outbox.hpp"
#include "quorvin_utils/rfc3339.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_networking::outbox;
using namespace std::chrono_literals;
using quorvin_networking::webapi::PhotoFields;
using quorvin_networking::webapi::Uuid;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {
Photo photo(const Uuid& id) { return Photo{PhotoFields{id, std::nullopt, Json::object(), std::nullopt}, "20261216"}; }

std::string kind_of(const Entry& e) {
    if (auto* p = std::get_if<Photo>(&e.what)) return "photo " + p->fields.uuid.text();
    return "event " + std::get<Event>(e.what).name;
}

// Takes every due entry, marking each delivered.
std::vector<std::string> drain(Outbox& box) {
    std::vector<std::string> out;
    while (auto e = box.next(0ms)) {
        out.push_back(kind_of(*e));
        box.delivered(*e);
    }
    return out;
}

// Every file under `folder` whose name or content holds `text`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<std::string> out;
    for (auto& f : fs::recursive_directory_iterator(folder)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (f.path().filename().string().find(text) != std::string::npos || content.find(text) != std::string::npos)
            out.push_back(f.path().string());
    }
    return out;
}

int mode_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

TEST(Outbox, EntriesComeOutOldestFirstAndSurviveARestart) {
    TempDir dir;
    Uuid a = Uuid::v4(), b = Uuid::v4();
    {
        mode_t old = umask(022);
        Outbox box(dir.path / "photos");
        box.add_event(Event{"start", Json::object()});
        box.add_photo("JPEG-A", photo(a));
        box.add_event(Event{"photo", Json{{"n", 1}}});
        box.add_photo("JPEG-B", photo(b));
        umask(old);
        EXPECT_EQ(box.photos(), 2u);
        EXPECT_EQ(box.events(), 2u);
        EXPECT_EQ(mode_of(dir.path / "photos"), 0700);
        EXPECT_EQ(mode_of(box.folder()), 0700);
        for (auto& f : fs::directory_iterator(box.folder())) EXPECT_EQ(mode_of(f.path()), 0600) << f.path();
    }  // the process ends with everything undelivered
    Outbox again(dir.path / "photos");
    EXPECT_EQ(drain(again),
              (std::vector<std::string>{"event start", "photo " + a.text(), "event photo", "photo " + b.text()}));
    EXPECT_TRUE(fs::exists(dir.path / "photos" / ("20261216-" + b.text() + ".jpg")));
}

TEST(Outbox, DeliveryOrderMovesAndRecovery) {
    TempDir dir;
    fs::path photos = dir.path / "photos";
    Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
    {
        Outbox box(photos);
        box.add_event(Event{"start", Json::object()});
        box.add_photo("JPEG-A", photo(a));
        box.add_photo("JPEG-B", photo(b));
        box.add_event(Event{"photo", Json::object()});
    }
    // A crash left: a half-written file, a photo whose record was never written, and a
    // record whose photo had already moved to the photo folder.
    fs::path outbox = photos / "outbox";
    std::ofstream(outbox / "00000000000000000009.json.tmp") << "{";
    std::ofstream(outbox / ("00000000000000000007-20261216-" + c.text() + ".jpg")) << "JPEG-C";
    std::string b_name = "00000000000000000003-20261216-" + b.text() + ".jpg";
    fs::rename(outbox / b_name, photos / ("20261216-" + b.text() + ".jpg"));
    std::ofstream(outbox / "00000000000000000005.json") << "not a record";

    Outbox box(photos);
    EXPECT_FALSE(fs::exists(outbox / "00000000000000000009.json.tmp"));
    EXPECT_TRUE(fs::exists(outbox / "00000000000000000005.json.bad"));
    auto e = box.next(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(kind_of(*e), "event start");
    box.delivered(*e);
    e = box.next(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(kind_of(*e), "photo " + a.text());
    EXPECT_EQ(box.read_photo(*e), "JPEG-A");
    box.delivered(*e);
    EXPECT_EQ(testsupport::read_file(photos / ("20261216-" + a.text() + ".jpg")), "JPEG-A");
    EXPECT_EQ(drain(box), (std::vector<std::string>{"event photo", "photo " + c.text()}));
    EXPECT_EQ(box.photos() + box.events(), 0u);
    for (auto& f : fs::directory_iterator(outbox)) EXPECT_EQ(f.path().extension(), ".bad") << f.path();
}

TEST(Outbox, AnUnreachableServicePausesEveryEntryARefusedOneWaitsAlone) {
    TempDir dir;
    Outbox box(dir.path);
    Uuid a = Uuid::v4();
    box.add_photo("A", photo(a));
    box.add_event(Event{"later", Json::object()});
    auto e = box.next(0ms);
    box.failed(*e, false);  // answered, but refused: the next entry goes on
    auto next = box.next(0ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(kind_of(*next), "event later");
    box.failed(*next, true);  // no answer: everything waits
    EXPECT_FALSE(box.next(100ms));
    EXPECT_TRUE(box.next(6s));  // the first retry comes after 5 s
}

// Deliveries never overlap: the next entry is handed out when the claimed one has ended,
// and a record kept outside the outbox (an e-mail) is held by every entry before it except
// one that waits alone after a refusal.
TEST(Outbox, OneDeliveryAtATimeInTheOrderMade) {
    TempDir dir;
    Outbox box(dir.path);
    Uuid a = Uuid::v4();
    box.add_event(Event{"start", Json::object()});
    box.add_photo("A", photo(a));
    uint64_t email = box.reserve_seq();
    box.add_event(Event{"after", Json::object()});
    auto start = box.next(0ms);
    ASSERT_TRUE(start);
    EXPECT_EQ(kind_of(*start), "event start");
    EXPECT_FALSE(box.next(100ms));  // the first is still on its way
    EXPECT_TRUE(box.holds_before(email));
    box.delivered(*start);
    auto pa = box.next(0ms, email);
    ASSERT_TRUE(pa);
    EXPECT_EQ(kind_of(*pa), "photo " + a.text());
    box.failed(*pa, false);  // refused: it waits alone, and holds nothing after it
    EXPECT_FALSE(box.holds_before(email));
    EXPECT_FALSE(box.next(0ms, email));
    auto after = box.next(0ms);
    ASSERT_TRUE(after);
    EXPECT_EQ(kind_of(*after), "event after");
    box.failed(*after, true);  // no answer: it holds what comes after it again
    EXPECT_TRUE(box.holds_before(email + 100));
}

// A long outage at the real bounds, to where photos pass theirs (500: two and a half hours
// of a visitor every 18 s, each with a photo and two events): every photo and every event is
// kept; the outbox warns once that photos pile up.
TEST(Outbox, PhotosBeyondTheirBoundDropNoEvent) {
    TempDir dir;
    testsupport::LogCapture log("quorvin_networking=warn");
    Outbox box(dir.path);
    for (size_t visitor = 0; visitor < MAX_PHOTOS + 20; ++visitor) {
        box.add_event(Event{"start", Json::object()});
        box.add_event(Event{"photo", Json::object()});
        box.add_photo("P", photo(Uuid::v4()));
    }
    EXPECT_EQ(box.photos(), MAX_PHOTOS + 20);
    EXPECT_EQ(box.events(), 2 * (MAX_PHOTOS + 20));
    EXPECT_EQ(log.count("dropped the tracking event"), 0u);
    EXPECT_EQ(log.count("every photo is kept until the web service takes it"), 1u) << log.text();
}

// Further on, with the bounds made small in the same proportions (a photo for every 20 events
// the outbox keeps), hours of visitors: every photo stays, the events stay at their bound,
// each new event taking the place of the oldest one (never many at once), and what is left is
// delivered in the order it was made. Events of large records meet their bound in bytes the
// same way.
TEST(Outbox, ALongOutageDropsTheOldestEventsOneByOne) {
    struct Case {
        const char* what;
        Limits limits;
        Json meta;
        size_t kept;  // events at the bound
    } cases[] = {
        {"the events' count", Limits{5, MAX_BYTES, 100, MAX_EVENT_BYTES}, Json::object(), 100},
        {"the events' bytes", Limits{5, MAX_BYTES, 100, 40'000}, Json{{"note", std::string(1000, 'x')}}, 0},
    };
    for (Case& c : cases) {
        // Every event's record has the same size here: as many as fit in the bytes' bound.
        const size_t record = record_text(Entry{0, Event{"start-000", c.meta}, 0}).size();
        if (!c.kept) c.kept = c.limits.event_bytes / record;
        TempDir dir;
        testsupport::LogCapture log("quorvin_networking=warn");
        Outbox box(dir.path, c.limits);
        std::vector<std::string> made;
        size_t fewest_after_the_bound = SIZE_MAX;
        bool reached = false;
        for (int visitor = 0; visitor < 150; ++visitor) {
            for (const char* name : {"start", "photo"}) {
                std::string event = fmt::format("{}-{:03}", name, visitor);
                box.add_event(Event{event, c.meta});
                made.push_back("event " + event);
                reached = reached || box.events() >= c.kept;
                if (reached) fewest_after_the_bound = std::min(fewest_after_the_bound, box.events());
            }
            Uuid id = Uuid::v4();
            box.add_photo("P", photo(id));
            made.push_back("photo " + id.text());
        }
        EXPECT_EQ(box.photos(), 150u) << c.what;
        EXPECT_EQ(box.events(), c.kept) << c.what;
        EXPECT_EQ(fewest_after_the_bound, c.kept) << c.what;  // one at a time, never a sweep
        const size_t dropped = 300 - c.kept;
        EXPECT_EQ(log.count("dropped the tracking event"), dropped) << c.what;
        EXPECT_EQ(log.count("every photo is kept until the web service takes it"), 1u) << c.what;
        // The oldest events went; everything else comes out in the order made.
        std::vector<std::string> expected;
        size_t events_seen = 0;
        for (const std::string& m : made) {
            if (m.rfind("event ", 0) == 0 && events_seen++ < dropped) continue;
            expected.push_back(m);
        }
        EXPECT_EQ(drain(box), expected) << c.what;
    }
}

TEST(Outbox, RecordsReadBackOnlyInTheirOwnShape) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"version":1,"kind":"event","name":"n","meta":[1]})", true},
        {R"({"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216"})", true},
        {R"({"version":1,"kind":"photo","uuid":"../../x","date":"20261216"})", false},
        {R"({"version":1,"kind":"photo","uuid":"0B7C3A8E-4F61-4C2A-9D3E-5A1F2B3C4D5E","date":"20261216"})", false},
        {R"({"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"2026/12/16"})", false},
        {R"({"version":2,"kind":"event","name":"n","meta":1})", false},
        {R"({"version":1,"kind":"event","name":"n"})", false},
        {R"({"version":1,"kind":"event","name":"n","name":"m","meta":1})", false},
        {R"({"version":1,"kind":"event","name":"n","meta":1,"idempotency_key":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e"})", true},
        {R"({"version":1,"kind":"event","name":"n","meta":1,"idempotency_key":"x\r\nHost: evil"})", false},
        {R"({"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216","made_ns":1797616800000000000,"handed":true})", true},
        {R"({"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216","made_ns":-1})", false},
        {R"({"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216","made_ns":"today"})", false},
        {R"({"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216","handed":1})", false},
    };
    for (auto& c : cases) {
        auto entry = parse_record(c.text, 1);
        EXPECT_EQ(entry.has_value(), c.ok) << c.text << ": " << (entry ? "" : entry.error());
    }
}

TEST(Outbox, RetentionRemovesOnlyOldDeliveredPhotos) {
    TempDir dir;
    fs::path photos = dir.path / "photos";
    Uuid waiting = Uuid::v4();
    {
        Outbox box(photos);
        box.add_photo("JPEG-W", photo(waiting));  // never delivered
    }
    auto now = fs::file_time_type::clock::now();
    auto days = [](int n) { return std::chrono::hours(24 * n); };
    auto place = [&](const fs::path& p, int age_days) {
        std::ofstream(p) << "JPEG";
        fs::last_write_time(p, now - days(age_days));
    };
    fs::path old_one = photos / "20260101-old.jpg", new_one = photos / "20261215-new.jpg",
             old_other = photos / "notes.txt";
    place(old_one, 40);
    place(new_one, 1);
    place(old_other, 40);
    for (auto& f : fs::directory_iterator(photos / "outbox")) fs::last_write_time(f.path(), now - days(40));

    EXPECT_EQ(remove_delivered_photos(photos, now - days(30)), 1u);
    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_TRUE(fs::exists(new_one));
    EXPECT_TRUE(fs::exists(old_other));
    Outbox again(photos);
    EXPECT_EQ(drain(again), std::vector<std::string>{"photo " + waiting.text()});
    // Once delivered, the old photo (its age is the picture's, not the delivery's) goes too.
    EXPECT_EQ(remove_delivered_photos(photos, now - days(30)), 1u);
    EXPECT_TRUE(fs::exists(new_one));
    EXPECT_THROW(remove_delivered_photos(dir.path / "absent", now), quorvin_core::Error);
}

TEST(Outbox, APhotoFolderThatCannotBeWrittenIsNamed) {
    TempDir dir;
    std::ofstream(dir.path / "a-file") << "x";
    try {
        Outbox box(dir.path / "a-file" / "photos");
        FAIL() << "an outbox under a file";
    } catch (const std::exception& e) {
        EXPECT_THAT(quorvin_core::long_form(e),
                    testing::HasSubstr("The photo folder " + (dir.path / "a-file" / "photos").string() +
                                       " cannot be created or written"));
    }
}

TEST(Outbox, AnErasedPhotoIsNeverDeliveredAndLeavesNothingBehind) {
    TempDir dir;
    fs::path photos = dir.path / "photos";
    Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
    {
        Outbox box(photos);
        box.add_photo("JPEG-A", photo(a));
        box.add_event(Event{"start", Json::object()});
        box.add_photo("JPEG-A-RETAKE", photo(a));  // every record of the uuid goes
        box.add_photo("JPEG-B", photo(b));
        auto in_flight = box.next(0ms);  // A's delivery is on its way
        ASSERT_TRUE(in_flight);
        Outbox::Erased erased = box.erase(Erasure{a, std::nullopt});
        EXPECT_EQ(erased.photos, 2u);
        EXPECT_EQ(erased.in_flight, 1u);
        EXPECT_EQ(box.photos(), 1u);
        EXPECT_FALSE(box.holds(in_flight->seq));
        EXPECT_THROW(box.read_photo(*in_flight), std::exception);
        box.delivered(*in_flight);  // its answer comes after all: nothing of it is kept
        EXPECT_EQ(box.erase(Erasure{Uuid::v4(), std::nullopt}).photos, 0u);  // nothing there: none
    }  // the process ends
    EXPECT_THAT(files_holding(photos, a.text()), testing::IsEmpty());
    EXPECT_THAT(files_holding(photos, "JPEG-A"), testing::IsEmpty());
    {
        Outbox again(photos);
        EXPECT_EQ(drain(again), (std::vector<std::string>{"event start", "photo " + b.text()}));
        again.add_photo("JPEG-C", photo(c));
        again.add_event(Event{"photo", Json::object()});
        // The end of an event: every photo made before now, waiting or delivered.
        auto now = fs::file_time_type::clock::now() + 1s;
        EXPECT_EQ(again.erase(Erasure{std::nullopt, now}).photos, 1u);
        EXPECT_EQ(erase_delivered_photos(photos, Erasure{std::nullopt, now}), 1u);
        EXPECT_EQ(erase_delivered_photos(photos, Erasure{std::nullopt, now}), 0u);
        EXPECT_EQ(drain(again), std::vector<std::string>{"event photo"});  // events stay, in their order
    }
    EXPECT_THAT(files_holding(photos, "JPEG"), testing::IsEmpty());
}

TEST(Outbox, ADeliveredPhotoIsErasedByItsUuidOrItsTime) {
    TempDir dir;
    fs::path photos = dir.path / "photos";
    Uuid old_one = Uuid::v4(), new_one = Uuid::v4();
    Outbox box(photos);
    box.add_photo("OLD", photo(old_one));
    box.add_photo("NEW", photo(new_one));
    drain(box);
    auto now = fs::file_time_type::clock::now();
    fs::path old_file = photos / quorvin_networking::webapi::photo_file_name("20261216", old_one);
    fs::path new_file = photos / quorvin_networking::webapi::photo_file_name("20261216", new_one);
    fs::last_write_time(old_file, now - 2h);
    std::ofstream(photos / "notes.jpg") << "not a photo of the kiosk";
    fs::last_write_time(photos / "notes.jpg", now - 2h);
    EXPECT_EQ(erase_delivered_photos(photos, Erasure{std::nullopt, now - 1h}), 1u);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));
    EXPECT_TRUE(fs::exists(photos / "notes.jpg"));
    EXPECT_EQ(erase_delivered_photos(photos, Erasure{new_one, std::nullopt}), 1u);
    EXPECT_FALSE(fs::exists(new_file));
}

TEST(Erasure, RequestsAreReadStrictly) {
    namespace er = quorvin_networking::erasure;
    Uuid id = Uuid::v4();
    auto at = [](std::time_t t) { return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)); };
    // 2026-12-18T18:00:00Z is 1797616800 s after 1970.
    struct Case {
        const char* text;
        std::optional<fs::file_time_type> moment;
    } times[] = {
        {"2026-12-18T18:00:00Z", at(1797616800)},
        {"2026-12-18t18:00:00z", at(1797616800)},
        {"2026-12-18T19:00:00+01:00", at(1797616800)},
        {"2026-12-18T17:30:00-00:30", at(1797616800)},
        {"2026-12-18 18:00:00Z", at(1797616800)},
        {"2026-12-18T18:00:00.5Z", at(1797616800) + 500ms},
        {"2026-12-18T18:00:00", std::nullopt},  // no zone
        {"2026-12-18", std::nullopt},
        {"2026-13-18T18:00:00Z", std::nullopt},
        {"2026-12-18T24:00:00Z", std::nullopt},
        {"2026-12-18T18:00:00.Z", std::nullopt},
        {"2026-12-18T18:00:00+0100", std::nullopt},
        {"3026-12-18T18:00:00Z", std::nullopt},  // beyond the clocks (found by the fuzzer)
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2199-12-31T23:59:59+01:00", at(7258118399 - 3600)},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : times) EXPECT_EQ(er::rfc3339(c.text), c.moment) << c.text;

    auto uuid = er::parse(Json{{"uuid", id.text()}});
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuid, id);
    EXPECT_FALSE(uuid->before);
    auto before = er::parse(Json{{"before", "2026-12-18T18:00:00Z"}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->before, at(1797616800));
    for (const Json& bad : {Json(nullptr), Json::object(), Json{{"uuid", "x"}}, Json{{"uuid", 7}},
                            Json{{"before", "today"}}, Json{{"uuid", id.text()}, {"before", "2026-12-18T18:00:00Z"}},
                            Json{{"name", "visitor@example.org"}}, Json::array()})
        EXPECT_FALSE(er::parse(bad)) << bad.dump();
    // What a remembered erasure covers: the photos of its uuid, and those made before its time
    // that existed when it was asked for.
    const auto steady_before = std::chrono::steady_clock::now();
    er::remember(*uuid);
    EXPECT_TRUE(er::erased(id, er::Made::now()));
    EXPECT_FALSE(er::erased(Uuid::v4(), er::Made::now()));
    er::remember(*before);
    EXPECT_TRUE(er::erased(Uuid::v4(), {at(1797616799), steady_before}));
    EXPECT_FALSE(er::erased(Uuid::v4(), {at(1797616800), steady_before}));
}

// A mistyped year, or a wall clock stepped back after an erasure, never takes later visitors'
// photos: a `before` beyond the kiosk's clock is refused, and a remembered one covers only
// photos made before it was asked for.
TEST(Erasure, NothingMadeAfterTheRequestIsCovered) {
    namespace er = quorvin_networking::erasure;
    auto now = fs::file_time_type::clock::now();
    auto year_ahead = er::parse(Json{{"before", quorvin_utils::rfc3339_text(now + std::chrono::hours(24 * 365))}}, now);
    ASSERT_FALSE(year_ahead);
    EXPECT_THAT(year_ahead.error(), testing::HasSubstr("is later than the kiosk's clock (" +
                                                       quorvin_utils::rfc3339_text(now) + ")"));
    EXPECT_TRUE(er::parse(Json{{"before", quorvin_utils::rfc3339_text(now + 2s)}}, now));  // clocks differ a little
    EXPECT_FALSE(er::parse(Json{{"before", quorvin_utils::rfc3339_text(now + 60s)}}, now));

    // "--before <now>", then the wall clock steps back an hour: the next visitor's photo has
    // an earlier wall time than the erasure's, and is still not covered.
    auto asked = std::chrono::steady_clock::now();
    auto earlier = er::Made::now();
    auto erasure = er::parse(Json{{"before", quorvin_utils::rfc3339_text(now + 1s)}}, now);
    ASSERT_TRUE(erasure);
    er::remember(*erasure, asked + 1ms);
    EXPECT_TRUE(er::erased(Uuid::v4(), earlier));  // held when the erasure came: let go of
    er::Made later{now - std::chrono::hours(1), asked + 1s};
    EXPECT_FALSE(er::erased(Uuid::v4(), later));
}

// Photos of one session (a visitor's retakes) go in the order made: a newer one never goes
// ahead of an older one, and an older one the service refused for good is never tried again
// once a newer one waits (its retry would replace the retake at the service).
TEST(Outbox, ARetakeNeverOvertakesItsFirstPhotoNorIsReplacedByIt) {
    TempDir dir;
    testsupport::LogCapture log("quorvin_networking=info");
    Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
    {
        Outbox box(dir.path);
        box.add_photo("A1", photo(a));
        box.add_event(Event{"between", Json::object()});
        box.add_photo("A2", photo(a));
        EXPECT_EQ(drain(box), (std::vector<std::string>{"photo " + a.text(), "event between", "photo " + a.text()}));

        // Refused while its retake is made: the retake goes in its place, the first never again.
        box.add_photo("B1", photo(b));
        auto b1 = box.next(0ms);
        ASSERT_TRUE(b1);
        box.add_photo("B2", photo(b));
        box.add_event(Event{"after", Json::object()});
        EXPECT_EQ(box.photos(), 2u);  // an upload on its way may arrive: kept until it ends
        box.failed(*b1, false);
        EXPECT_EQ(box.photos(), 1u);
        EXPECT_EQ(log.count("was refused and is replaced by a newer photo of the same session"), 1u) << log.text();
        auto b2 = box.next(0ms);
        ASSERT_TRUE(b2);
        EXPECT_EQ(box.read_photo(*b2), "B2");
        box.delivered(*b2);
        EXPECT_EQ(drain(box), std::vector<std::string>{"event after"});

        // Refused before its retake was made (it waits alone): replaced by it.
        box.add_photo("C1", photo(c));
        auto c1 = box.next(0ms);
        ASSERT_TRUE(c1);
        box.failed(*c1, false);
        box.add_photo("C2", photo(c));
        EXPECT_EQ(box.photos(), 1u);
        auto c2 = box.next(0ms);
        ASSERT_TRUE(c2);
        EXPECT_EQ(box.read_photo(*c2), "C2");
        box.delivered(*c2);
    }
    // Unanswered (the service may have stored it): it goes again first, its retake after it,
    // also when an earlier run left both waiting.
    Uuid d = Uuid::v4();
    {
        Outbox box(dir.path / "again");
        box.add_photo("D1", photo(d));
        auto d1 = box.next(0ms);
        ASSERT_TRUE(d1);
        box.handing(*d1);
        box.failed(*d1, true);
        box.add_photo("D2", photo(d));
        EXPECT_EQ(box.photos(), 2u);
    }
    Outbox again(dir.path / "again");
    std::vector<std::string> order;
    while (auto e = again.next(0ms)) {
        order.push_back(again.read_photo(*e));
        again.delivered(*e);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"D1", "D2"}));
}

// An erasure goes by when a photo was made (kept in its record and as its file's time), not by
// when it was written: one that waited in memory while the disk was full is still covered,
// delivered or not. One whose upload was handed to the service before (an answer lost, then a
// restart) is said to be possibly there.
TEST(Outbox, ErasuresGoByWhenAPhotoWasMadeAndKnowWhatWasHanded) {
    TempDir dir;
    fs::path photos = dir.path / "photos";
    auto made = fs::file_time_type::clock::now() - 1h;
    Uuid waiting = Uuid::v4(), delivered = Uuid::v4(), handed = Uuid::v4();
    {
        Outbox box(photos);
        Photo p = photo(delivered);
        p.made = made;
        box.add_photo("D", p);
        drain(box);
        p = photo(handed);
        p.made = made;
        box.add_photo("H", p);
        auto h = box.next(0ms);
        ASSERT_TRUE(h);
        box.handing(*h);
        box.failed(*h, true);  // no answer; then the process ends
        p = photo(waiting);
        p.made = made;
        box.add_photo("W", p);
    }
    Outbox box(photos);
    EXPECT_EQ(fs::last_write_time(photos / quorvin_networking::webapi::photo_file_name("20261216", delivered)), made);
    const Erasure half_an_hour_ago{std::nullopt, made + 30min};
    Outbox::Erased erased = box.erase(half_an_hour_ago);
    EXPECT_EQ(erased.photos, 2u);
    EXPECT_EQ(erased.in_flight, 1u);  // the handed one
    EXPECT_THAT(erased.failed, testing::IsEmpty());
    EXPECT_EQ(erase_delivered_photos(photos, half_an_hour_ago), 1u);
    EXPECT_THAT(files_holding(photos, "JPEG"), testing::IsEmpty());
    for (auto& f : fs::directory_iterator(photos)) EXPECT_TRUE(f.is_directory()) << f.path();
}
