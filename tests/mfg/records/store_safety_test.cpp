// What the records store keeps safe: no password shown in any form, text in
// any encoding, a history that is the board's own, the rights a role needs,
// a connection that comes back after a database restart, and file digests.

#include "mfg/records/digest.h"
#include "mfg/records/postgres_url.h"
#include "mfg/records/process_identity.h"
#include "mfg/run_recorder.h"
#include "tests/mfg/records/records_fixture.h"
#include "tests/support/eventually.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <utime.h>

using namespace mfg::records;

namespace {

RunRecord boardRun(const std::string& station, const std::string& mac, Outcome outcome, bool macWritten)
{
    RunRecord run;
    run.station = station;
    run.operatorName = "ana";
    run.startedAt = "2026-12-01T08:00:00.000Z";
    run.endedAt = "2026-12-01T08:05:00.000Z";
    run.mac = mac;
    run.macFromStore = true;
    run.macWritten = macWritten;
    run.outcome = outcome;
    run.items = { { 2, "RAM Test", outcome == Outcome::Pass, 1200, "" } };
    return run;
}

// Runs statements as the server's own superuser (roles, grants).
bool asAdmin(const std::string& url, const std::string& sql)
{
    PGconn* connection = PQconnectdb(url.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!done)
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    return done;
}

std::string withUser(const std::string& url, const std::string& user)
{
    return url.substr(0, url.find("&user=")) + "&user=" + user;
}

} // namespace

TEST(PostgresUrl, NoPasswordInAnyFormIsShown)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        { "postgresql://kellan:s3cret@db.line:5433/records", "postgresql://kellan@db.line:5433/records" },
        { "postgresql:///records?host=/run/pg&user=kellan&password=s3cret",
            "postgresql://kellan@/records?host=/run/pg" },
        { "postgres://db.line/records?sslmode=require&password=s3cret&sslpassword=s3cret",
            "postgresql://db.line/records" },
        { "host=db.line dbname=records user=kellan password=s3cret", "postgresql://kellan@db.line/records" },
        { "host=db.line dbname=records password = 's3cret with spaces'", "postgresql://db.line/records" },
        { "service=line", "postgresql:///?service=line" },
        // Not readable: shown by its scheme alone, never quoted.
        { "host=db.line password='s3cret", "postgresql://(a connection string that cannot be read)" },
        { "postgresql://kellan:s3cret@[::1/records", "postgresql://(a connection string that cannot be read)" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(shownPostgresUrl(row.url), row.shown);
    }
    // A message that echoes the password back.
    for (const char* url : { "postgresql://kellan:s3cret@db/records", "host=db password='s3cret'" })
        EXPECT_EQ(withoutPassword("refused s3cret, s3cret", url), "refused ***, ***") << url;
}

// Text a station holds in another encoding (a Latin-1 file name in
// Option.dat) is kept: PostgreSQL takes only UTF-8, so there it is stored
// with U+FFFD in place of each such byte; SQLite keeps the bytes.
TEST_P(RecordsTest, TextInAnotherEncodingIsKeptWithAReplacement)
{
    auto store = open();
    ASSERT_TRUE(store);
    RunRecord run = boardRun("Caf\xe9", "00A0B0C0D0E5", Outcome::Pass, true);
    run.files = { { "production", "firmware-\xe9t\xe9.bin", std::string(64, 'b'), 12 } };
    run.resultMessage = "bad byte \xff\n";
    auto saved = store->saveRun(run);
    ASSERT_TRUE(saved) << saved.error().message;
    auto history = store->runsOfMac("00A0B0C0D0E5").value();
    ASSERT_EQ(history.size(), 1u);
    const bool utf8Only = GetParam() == "postgres";
    EXPECT_EQ(history[0].station, utf8Only ? "Caf\xef\xbf\xbd" : "Caf\xe9");
    EXPECT_EQ(history[0].files[0].path, utf8Only ? "firmware-\xef\xbf\xbdt\xef\xbf\xbd.bin" : "firmware-\xe9t\xe9.bin");
    EXPECT_EQ(history[0].resultMessage, utf8Only ? "bad byte \xef\xbf\xbd\n" : "bad byte \xff\n");
}

// A failed run that never wrote its address into its board shares the
// address with the board that got it next: that board's history does not
// list it. Any spelling of the MAC finds the runs.
TEST_P(RecordsTest, AHistoryListsOnlyTheRunsOfTheBoardThatHoldsTheMac)
{
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->saveRun(boardRun("st1", "00A0B0C0D022", Outcome::Fail, false)));
    ASSERT_TRUE(store->saveRun(boardRun("st2", "00a0b0c0d022", Outcome::Pass, true)));
    ASSERT_TRUE(store->saveRun(boardRun("st2", "00A0B0C0D023", Outcome::Fail, true)));
    for (const char* mac : { "00A0B0C0D022", "00a0b0c0d022", "00-A0-B0-C0-D0-22", "00:a0:b0:c0:d0:22" }) {
        SCOPED_TRACE(mac);
        auto runs = store->runsOfMac(mac);
        ASSERT_TRUE(runs) << runs.error().message;
        ASSERT_EQ(runs.value().size(), 1u);
        EXPECT_EQ(runs.value()[0].station, "st2");
        EXPECT_EQ(runs.value()[0].mac, "00A0B0C0D022");
    }
    // A board that failed after its address went in keeps that run.
    EXPECT_EQ(store->runsOfMac("00A0B0C0D023").value().size(), 1u);
    for (const char* notMac : { "00-A0-B0-C0-D0:22", "00A0-B0C0-D022", "00-A0-B0-C0-D0-2" })
        EXPECT_FALSE(macValue(notMac)) << notMac;
}

// Roles: the owner makes the schema (`records init`); a reporting role with
// SELECT alone reads the report; a station role with the rights on the rows
// leases, consumes and records. Neither may create a table.
TEST_P(RecordsTest, ReadingAndRecordingNeedOnlyTheRightsOnTheRows)
{
    if (GetParam() != "postgres")
        GTEST_SKIP() << "roles are PostgreSQL's";
    auto made = RecordStore::initSchema(url);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made.value(), 0);
    ASSERT_TRUE(asAdmin(url,
        "CREATE ROLE reporter LOGIN; CREATE ROLE station LOGIN;"
        " GRANT SELECT ON ALL TABLES IN SCHEMA public TO reporter;"
        " GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO station;"
        " GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO station;"
        " REVOKE CREATE ON SCHEMA public FROM PUBLIC;"
        " INSERT INTO mac_range (id, first_mac, end_mac, next_mac) VALUES (1, 16, 31, 16)"));

    auto station = RecordStore::open(withUser(url, "station"));
    ASSERT_TRUE(station) << station.error().message;
    auto lease = station.value()->leaseMac("st1");
    ASSERT_TRUE(lease && lease.value()) << (lease ? "range used up" : lease.error().message);
    ASSERT_TRUE(station.value()->markWritten(*lease.value()));
    auto consumed = station.value()->consumeMac(*lease.value(), boardRun("st1", "000000000010", Outcome::Pass, true));
    ASSERT_TRUE(consumed) << consumed.error().message;
    EXPECT_TRUE(station.value()->reclaimDeadLeases());

    auto reporter = RecordStore::open(withUser(url, "reporter"), OpenFor::Reading);
    ASSERT_TRUE(reporter) << reporter.error().message;
    auto counts = reporter.value()->countRuns("");
    ASSERT_TRUE(counts) << counts.error().message;
    ASSERT_EQ(counts.value().days.size(), 1u);
    EXPECT_EQ(counts.value().days[0].second.passed, 1);
    EXPECT_EQ(reporter.value()->macRange().value()->used, 1);
    EXPECT_TRUE(reporter.value()->quarantinedMacs());

    // A schema this program can still use is recorded into and read as it
    // is; one older than that needs an upgrade, and the role that may not
    // make tables is told who may.
    ASSERT_TRUE(asAdmin(url, "DELETE FROM schema_version WHERE version > " + std::to_string(kOldestUsableVersion)));
    auto older = RecordStore::open(withUser(url, "station"));
    ASSERT_TRUE(older) << older.error().message;
    EXPECT_EQ(older.value()->schemaVersion().value(), kOldestUsableVersion);
    EXPECT_TRUE(older.value()->saveRun(boardRun("st1", "000000000011", Outcome::Fail, true)));
    auto read = RecordStore::open(withUser(url, "reporter"), OpenFor::Reading);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read.value()->countRuns("").value().failuresPerItem.size(), 1u);
    ASSERT_TRUE(asAdmin(url, "DELETE FROM schema_version WHERE version >= " + std::to_string(kOldestUsableVersion)));
    auto refused = RecordStore::open(withUser(url, "station"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("`kellan-mp records upgrade`"), std::string::npos)
        << refused.error().message;
}

// A database restarted under a running station: the store's next statement
// connects again, with a new holder (the old one's lock went with its
// session), and the leases of stations that died meanwhile go back to the
// range at the next run's start, not only when a station starts.
TEST_P(RecordsTest, AStationGoesOnAfterADatabaseRestartAndTakesBackDeadLeases)
{
    if (GetParam() != "postgres")
        GTEST_SKIP() << "an SQLite file has no server to restart";
    auto running = open();
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->seedMacRange(16, 31));
    const std::string before = running->sql().holder().value();
    std::string problem;
    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(server.restart(problem)) << problem;
    // A statement cut off by the restart fails; the next one connects again.
    (void)running->countRuns("");
    auto counted = running->countRuns("");
    ASSERT_TRUE(counted) << counted.error().message;
    auto holder = running->sql().holder();
    ASSERT_TRUE(holder) << holder.error().message;
    EXPECT_NE(holder.value(), before);

    {
        auto dying = open();
        ASSERT_TRUE(dying);
        auto lease = dying->leaseMac("st9");
        ASSERT_TRUE(lease && lease.value());
        EXPECT_EQ(lease.value()->mac, 16u);
    }
    platform::FakeClock clock;
    mfg::RunRecorder recorder({ running.get(), true, "st1", "ana", "1.8.1", {} }, clock);
    mfg::MfgSettings settings;
    ASSERT_TRUE(testing_support::eventually([&] {
        recorder.begin(settings);
        const bool reclaimed = settings.currentMac == "000000000010";
        recorder.abandon();
        clock.advance(std::chrono::minutes(2));
        return reclaimed;
    })) << settings.currentMac;
}

// The firmware files' digests are libcrypto's: the same as sha256sum's, for
// files past any size a firmware image had (the record once said "not
// readable" past 64 MiB).
TEST(Digest, FilesAreDigestedAsSha256sumDoes)
{
    testing_support::TempDir dir;
    for (const std::size_t size :
        { std::size_t(0), std::size_t(55), std::size_t(65536), std::size_t(65537), std::size_t(70) << 20 }) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        const std::string path = dir.file("fw.bin");
        dir.write("fw.bin", bytes);
        std::string expected;
        if (FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
            char line[128] = {};
            if (std::fgets(line, sizeof line, pipe))
                expected = std::string(line).substr(0, 64);
            ::pclose(pipe);
        }
        ASSERT_EQ(expected.size(), 64u) << "sha256sum did not answer";
        auto digest = sha256OfFile(path);
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(digest.value().sha256, expected);
        EXPECT_EQ(digest.value().size, static_cast<std::int64_t>(size));
        if (size < 100000) {
            EXPECT_EQ(sha256Hex(bytes), expected);
        }
    }
    EXPECT_FALSE(sha256OfFile(dir.path())) << "a folder is no firmware file";
    EXPECT_FALSE(sha256OfFile(dir.file("absent.bin")));
}

// The lock files of SQLite holders that are gone (killed stations, with or
// without leases) are removed once their lock is free; a live holder's file
// and one made a moment ago (its holder about to lock it) stay.
TEST_P(RecordsTest, LockFilesOfGoneHoldersAreRemoved)
{
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "PostgreSQL holders hold session locks, not files";
    auto store = open();
    ASSERT_TRUE(store);
    auto other = open();
    ASSERT_TRUE(other);
    const std::string live = other->sql().holder().value();
    const std::string folder = url.substr(std::string("sqlite:").size()) + "-holders";
    const std::string gone = newHolderId(), fresh = newHolderId();
    dir.write(folder.substr(dir.path().size() + 1) + "/" + gone, "");
    dir.write(folder.substr(dir.path().size() + 1) + "/" + fresh, "");
    const std::time_t old = std::time(nullptr) - 120;
    for (const std::string& name : { live, gone }) {
        const utimbuf times { old, old };
        ASSERT_EQ(::utime((folder + "/" + name).c_str(), &times), 0) << name;
    }
    ASSERT_TRUE(store->reclaimDeadLeases());
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + gone));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + live));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + fresh));
}

// A disk that fills up is named as such (SQLite reports the failed write as
// "disk I/O error"). A 256 KiB tmpfs in a mount namespace of this process.
TEST(RecordStoreOpen, AFullDiskIsSaidToBeFull)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a small tmpfs of its own";
    testing_support::TempDir dir;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    std::string failure;
    {
        auto store = RecordStore::open("sqlite:" + dir.file("production.db"));
        ASSERT_TRUE(store) << store.error().message;
        RunRecord run = boardRun("st1", "00A0B0C0D0E0", Outcome::Pass, true);
        run.resultMessage = std::string(4000, 'm');
        for (int i = 0; i < 1000 && failure.empty(); ++i) {
            auto saved = store.value()->saveRun(run);
            if (!saved)
                failure = saved.error().message;
        }
    }
    ::umount2(dir.path().c_str(), MNT_DETACH);
    ASSERT_FALSE(failure.empty()) << "256 KiB held a thousand runs of 4 KB";
    EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
}
