/*
 * Exercises the publisher's content-addressed store, where each file body is kept once under its
 * lower-case SHA-256 hex name with a .bin suffix in launcher/files, beside the live
 * launcher/manifest.json and kept copies in launcher/manifests. Store is tested directly for
 * writing, checking and locking. build_release, verify_store (with and without pruning) and
 * rollback_store are then driven over a small game folder across many publications. Failures are
 * injected through StoreIo subclasses that override write: one runs out of space, the other alters
 * sources just before the first write. Each failure test checks that the old manifest stays live,
 * no temporary remains and the store still verifies.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "manifest.hpp"
#include "parallel.hpp"
#include "publish.hpp"
#include "release.hpp"
#include "sha256.hpp"
#include "store.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A disk that holds only `budget` more bytes: the write that crosses it
// stores what fits and the next call fails with ENOSPC, as a full file
// system does. The data path (write) and the syncs go through it.
class FullDiskIo : public StoreIo {
public:
    // budget is the number of bytes that writes may still store, in total, across all files
    // written through this object.
    explicit FullDiskIo(std::uint64_t budget) : budget_(budget) {}

    // A write larger than what is left stores only the remainder and returns that shorter count,
    // as a full disk does, so the store must treat it as a short write and call again. With
    // nothing left, that next call fails. Example: with 1 MiB left, a 2 MiB write stores 1 MiB,
    // and the following write fails with ENOSPC.
    ssize_t write(int fd, const void* data, std::size_t size) override {
        const std::size_t n = take(size);
        if (n == 0) return fail();
        return StoreIo::write(fd, data, n);
    }

private:
    // Reserves up to size bytes under the lock, so concurrent writers cannot together store more
    // than the budget.
    std::size_t take(std::size_t size) {
        std::lock_guard<std::mutex> guard(lock_);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, budget_));
        budget_ -= n;
        return n;
    }
    // Sets errno before returning -1, the error convention of write(2).
    static ssize_t fail() {
        errno = ENOSPC;
        return -1;
    }
    std::mutex lock_;
    std::uint64_t budget_;
};

// Scratch space that put_blob and check_blob take from the caller: a kIoBufferSize buffer, a span
// over it, and a hasher.
struct Buffers {
    std::unique_ptr<unsigned char[]> data{new unsigned char[kIoBufferSize]};
    std::span<unsigned char> span{data.get(), kIoBufferSize};
    Sha256 hasher;
};

// Read-only descriptor, closed on exec; the tests use it only on files they have just written.
Fd open_source(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

// Names in dir that the store itself recognises as its temporaries, so the tests need not know the
// temporary naming.
std::vector<std::string> temp_names(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : test::list_names(dir))
        if (is_store_temp_name(name)) found.push_back(name);
    return found;
}

TEST(Store, PutBlobStoresUnderTheLowerCaseDigestAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "src", "hello");
    Store store;
    // open returns an error value that is empty on success; put_blob and lock follow the same
    // form.
    ASSERT_FALSE(store.open(dir / "out", true));
    Buffers b;
    const std::string sha = sha256_hex("hello");
    Fd src = open_source(dir / "src");
    // 5 is the length the caller claims, and "src" is the label used in messages.
    ASSERT_FALSE(store.put_blob(src.get(), sha, 5, b.span, b.hasher, "src"));
    EXPECT_EQ(read_file(dir / "out/launcher/files" / (sha + ".bin")), "hello");
    // The directory holds only the finished blob; no temporary name remains.
    EXPECT_EQ(test::list_names(dir / "out/launcher/files"), std::vector<std::string>{sha + ".bin"});
    EXPECT_EQ(store.check_blob(sha, 5, b.span, b.hasher), BlobState::Correct);
}

TEST(Store, PutBlobRefusesContentThatDiffersFromTheDigest) {
    TempDir dir;
    write_file(dir / "src", "hello");
    Store store;
    ASSERT_FALSE(store.open(dir / "out", true));
    Buffers b;
    const std::string claimed = sha256_hex("HELLO");  // the file changed after it was hashed
    Fd src = open_source(dir / "src");
    // The copied bytes are hashed as they go. A digest that differs from the claimed one gives an
    // error naming the label, and no blob remains, finished or temporary.
    const auto e = store.put_blob(src.get(), claimed, 5, b.span, b.hasher, "game/src");
    ASSERT_TRUE(e);
    EXPECT_NE(e->message().find("changed while being published: game/src"), std::string::npos) << e->message();
    EXPECT_TRUE(test::list_names(dir / "out/launcher/files").empty());
}

TEST(Store, CheckBlobTellsEachFault) {
    TempDir dir;
    Store store;
    ASSERT_FALSE(store.open(dir / "out", true));
    Buffers b;
    // Each fault is planted directly: the same length with one byte changed, two bytes where three
    // are expected, a directory at a blob path, and no file at all.
    const fs::path files = dir / "out/launcher/files";
    const std::string good = sha256_hex("12345");
    write_file(files / (good + ".bin"), "12345");
    const std::string damaged = sha256_hex("abcde");
    write_file(files / (damaged + ".bin"), "abcdX");
    const std::string shorter = sha256_hex("abc");
    write_file(files / (shorter + ".bin"), "ab");
    const std::string folder = sha256_hex("folder");
    fs::create_directory(files / (folder + ".bin"));

    EXPECT_EQ(store.check_blob(good, 5, b.span, b.hasher), BlobState::Correct);
    EXPECT_EQ(store.check_blob(damaged, 5, b.span, b.hasher), BlobState::WrongDigest);
    // Only the length differs from what is expected here, and WrongSize is reported for it.
    EXPECT_EQ(store.check_blob(shorter, 3, b.span, b.hasher), BlobState::WrongSize);
    EXPECT_EQ(store.check_blob(folder, 0, b.span, b.hasher), BlobState::NotAFile);
    EXPECT_EQ(store.check_blob(sha256_hex("none"), 4, b.span, b.hasher), BlobState::Missing);
}

TEST(Store, SecondWriterIsLockedOut) {
    TempDir dir;
    Store first, second;
    ASSERT_FALSE(first.open(dir / "out", true));
    // The first store holds the lock, so the second, opened on the same directory, must be
    // refused.
    ASSERT_FALSE(first.lock());
    ASSERT_FALSE(second.open(dir / "out", true));
    const auto e = second.lock();
    ASSERT_TRUE(e);
    // The refusal names the holder's pid, here this test process, since both stores live in it.
    EXPECT_NE(e->message().find("another run is changing this store (pid " + std::to_string(::getpid()) + ": "),
              std::string::npos)
        << e->message();

    write_file(dir / "game/bin64/vesk.bin", "a");
    // A full build on the locked store fails with kExitIo before any manifest is written.
    BuildOptions o{"1", dir / "game", dir / "out"};
    const BuildResult r = build_release(o);
    EXPECT_EQ(r.exit_code, kExitIo);
    EXPECT_FALSE(fs::exists(dir / "out/launcher/manifest.json"));
}

class Republish : public ::testing::Test {
protected:
    void SetUp() override {
        // Four files: two identical 3 MiB paks that share one blob, and an empty readme whose blob
        // is named by the empty content's digest.
        write_file(dir / "game/bin64/vesk.bin", "client v1");
        write_file(dir / "game/Data/a.pak", std::string(3 << 20, 'a'));  // several buffers long
        write_file(dir / "game/Data/copy.pak", std::string(3 << 20, 'a'));
        write_file(dir / "game/readme.txt", "");
    }
    // io, when given, replaces the store's writer for this build; nullptr keeps the default.
    BuildResult build(const std::string& version, StoreIo* io = nullptr) {
        BuildOptions o{version, dir / "game", dir / "out"};
        o.io = io;
        return build_release(o);
    }
    // Where the store keeps the blob for this content.
    fs::path blob(const std::string& content) const {
        return dir / "out/launcher/files" / (sha256_hex(content) + ".bin");
    }
    fs::path manifest() const { return dir / "out/launcher/manifest.json"; }

    TempDir dir;
};

// The same folder again is the same release under the next serial.
TEST_F(Republish, ReusesCorrectBlobsAndGivesTheSameManifest) {
    const BuildResult first = build("1.0");
    // Four files with three distinct contents, hence three blobs written.
    ASSERT_EQ(first.exit_code, kExitOk) << (first.error ? first.error->message() : "");
    EXPECT_EQ(first.files, 4u);
    EXPECT_EQ(first.blobs_written, 3u);  // a.pak and copy.pak share one blob
    const std::string text = read_file(manifest());
    const auto mtime = fs::last_write_time(blob("client v1"));

    // The same folder again: every blob is checked and reused, and none is written.
    const BuildResult second = build("1.0");
    ASSERT_EQ(second.exit_code, kExitOk);
    EXPECT_EQ(second.blobs_written, 0u);
    EXPECT_EQ(second.blobs_reused, 3u);
    const ManifestReading before = read_manifest(text), after = read_manifest(read_file(manifest()));
    // release_content compares what the manifests serve, leaving out the serial, which moves from
    // 1 to 2.
    EXPECT_EQ(release_content(after), release_content(before));
    EXPECT_EQ(before.serial, 1u);
    EXPECT_EQ(after.serial, 2u);
    // An unchanged write time shows the reused blob was not rewritten.
    EXPECT_EQ(fs::last_write_time(blob("client v1")), mtime);
}

TEST_F(Republish, ReplacesABlobThatIsNoLongerCorrect) {
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    // The length is unchanged, so only a digest check can tell the blob is wrong.
    write_file(blob("client v1"), "client vX");  // same length, other bytes
    const BuildResult again = build("1.0");
    ASSERT_EQ(again.exit_code, kExitOk);
    // Only the damaged blob is written again, and its correct bytes come back.
    EXPECT_EQ(again.blobs_written, 1u);
    EXPECT_EQ(read_file(blob("client v1")), "client v1");
}

TEST_F(Republish, VerifyPassesThenFindsMissingAndDamagedBlobs) {
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    // entries counts the manifest's four files; blobs counts the three distinct contents they
    // name.
    VerifyResult ok = verify_store({dir / "out"});
    EXPECT_EQ(ok.exit_code, kExitOk);
    EXPECT_EQ(ok.entries, 4u);
    EXPECT_EQ(ok.blobs, 3u);
    EXPECT_EQ(ok.version, "1.0");

    fs::remove(blob("client v1"));
    // The empty content's blob now holds nine bytes, a wrong length.
    write_file(blob(""), "not empty");
    VerifyResult bad = verify_store({dir / "out"});
    EXPECT_EQ(bad.exit_code, kExitInvalid);
    ASSERT_EQ(bad.problems.size(), 2u);
    // The order of the two problems is not fixed, so both are searched in one string. Each names
    // the blob and the manifest path that refers to it.
    std::string all = bad.problems[0].text() + "\n" + bad.problems[1].text();
    EXPECT_NE(all.find(sha256_hex("client v1") + ".bin: missing (named by bin64/vesk.bin)"), std::string::npos) << all;
    EXPECT_NE(all.find(sha256_hex("") + ".bin: wrong length (named by readme.txt)"), std::string::npos) << all;
}

TEST_F(Republish, VerifyRefusesAStoreWithoutAnAcceptableManifest) {
    // Invalid: a directory without a store, a manifest whose schema number is not accepted, and a
    // store whose manifest was removed.
    EXPECT_EQ(verify_store({dir / "nothing"}).exit_code, kExitInvalid);
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    write_file(manifest(), R"({"schema": 2, "version": "1.0", "files": []})");
    const VerifyResult r = verify_store({dir / "out"});
    EXPECT_EQ(r.exit_code, kExitInvalid);
    ASSERT_FALSE(r.problems.empty());
    EXPECT_NE(r.problems[0].text().find("'schema'"), std::string::npos);
    fs::remove(manifest());
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitInvalid);
}

std::vector<std::string> kept_names(const fs::path& out) {
    std::vector<std::string> names;
    // A store without a manifests directory yields an empty list.
    if (fs::exists(out / "launcher/manifests")) names = test::list_names(out / "launcher/manifests");
    // Drops temporaries of interrupted runs, found by their .hm-publish- prefix.
    std::erase_if(names, [](const std::string& n) { return n.rfind(".hm-publish-", 0) == 0; });
    // The tests below take this sorted order as publication order, so kept[0] is the oldest.
    std::sort(names.begin(), names.end());
    return names;
}

// Seven publications, each with its own client; prune keeps the newest kept
// manifests and what they name, and removes the rest with the leftovers of
// interrupted runs, but never anything else.
TEST_F(Republish, PruneKeepsTheBlobsOfTheNewestKeptManifests) {
    // Each of the seven builds has a different client, so each release has its own client blob,
    // while all of them share the paks' blob.
    for (int v = 1; v <= 7; ++v) {
        write_file(dir / "game/bin64/vesk.bin", "client v" + std::to_string(v));
        ASSERT_EQ(build(std::to_string(v) + ".0").exit_code, kExitOk);
    }
    const std::vector<std::string> kept = kept_names(dir / "out");
    ASSERT_EQ(kept.size(), 7u);
    const fs::path files = dir / "out/launcher/files";
    // Leftovers of interrupted runs in each of the three store directories, plus one file the
    // store did not write.
    write_file(files / ".hm-publish-0123456789abcdef.tmp", "interrupted");
    write_file(dir / "out/launcher/.hm-publish-fedcba9876543210.tmp", "interrupted manifest");
    write_file(dir / "out/launcher/manifests/.hm-publish-00000000aaaaaaaa.tmp", "interrupted copy");
    write_file(files / "notes.txt", "operator's own file");

    // A failed check prunes nothing.
    const std::string client = read_file(blob("client v7"));
    // Prune runs only after a check that passes: with v7's blob missing, nothing is removed, not
    // even v1's blob.
    fs::remove(blob("client v7"));
    EXPECT_EQ(verify_store({dir / "out", true}).exit_code, kExitInvalid);
    EXPECT_TRUE(fs::exists(blob("client v1")));
    EXPECT_EQ(kept_names(dir / "out").size(), 7u);
    write_file(blob("client v7"), client);

    // {dir/out, true} asks for pruning with the default count, kDefaultKeptManifests, which is 5.
    // Of seven kept manifests the two oldest go, and with them the client blobs that only they
    // name, v1 and v2.
    const VerifyResult r = verify_store({dir / "out", true});
    ASSERT_EQ(r.exit_code, kExitOk) << (r.problems.empty() ? "" : r.problems[0].text());
    ASSERT_EQ(kDefaultKeptManifests, 5u);
    std::vector<std::string> temporaries = r.pruned.temporaries;
    std::sort(temporaries.begin(), temporaries.end());
    // Temporaries are reported relative to launcher, one per directory.
    EXPECT_EQ(temporaries, (std::vector<std::string>{".hm-publish-fedcba9876543210.tmp",
                                                     "files/.hm-publish-0123456789abcdef.tmp",
                                                     "manifests/.hm-publish-00000000aaaaaaaa.tmp"}));
    EXPECT_EQ(r.pruned.manifests, (std::vector<std::string>{"manifests/" + kept[0], "manifests/" + kept[1]}));
    std::vector<std::string> blobs = r.pruned.blobs,
                             expected = {"files/" + sha256_hex("client v1") + ".bin",
                                         "files/" + sha256_hex("client v2") + ".bin"};
    std::sort(blobs.begin(), blobs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(blobs, expected);
    EXPECT_EQ(kept_names(dir / "out"), std::vector<std::string>(kept.begin() + 2, kept.end()));
    for (int v = 3; v <= 7; ++v) EXPECT_TRUE(fs::exists(blob("client v" + std::to_string(v)))) << v;
    // notes.txt is not a store name, and the paks' blob is still named by kept manifests, so both
    // stay.
    EXPECT_TRUE(fs::exists(files / "notes.txt"));
    EXPECT_TRUE(fs::exists(blob(std::string(3 << 20, 'a'))));
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk);

    // With none kept, only what the current manifest names stays, and its own copy.
    VerifyOptions none{dir / "out", true};
    // keep 0 leaves only the live manifest's own copy, kept[6], and the blobs it names; the
    // clients of v3 to v6 go.
    none.keep = 0;
    ASSERT_EQ(verify_store(none).exit_code, kExitOk);
    EXPECT_EQ(kept_names(dir / "out"), std::vector<std::string>{kept[6]});
    for (int v = 3; v <= 6; ++v) EXPECT_FALSE(fs::exists(blob("client v" + std::to_string(v)))) << v;
    EXPECT_TRUE(fs::exists(blob("client v7")));
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk);
}

TEST_F(Republish, PruneRemovesNothingWhileAKeptManifestIsUnreadable) {
    // Turning a kept manifest into invalid JSON makes the prune check fail, so v1's blob, which
    // only that manifest names, stays.
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    ASSERT_EQ(build("2.0").exit_code, kExitOk);
    write_file(dir / "out/launcher/manifests" / kept_names(dir / "out").front(), "{ broken");
    const VerifyResult r = verify_store({dir / "out", true});
    EXPECT_EQ(r.exit_code, kExitInvalid);
    ASSERT_FALSE(r.problems.empty());
    EXPECT_NE(r.problems[0].text().find("not valid JSON"), std::string::npos) << r.problems[0].text();
    EXPECT_TRUE(fs::exists(blob("client v1")));
}

// Every manifest that goes live is kept, byte for byte, under its serial:
// a new release, the same content again (as to re-sign it), a rollback and a
// roll forward alike.
TEST_F(Republish, EveryManifestThatGoesLiveIsKeptUnderItsSerial) {
    // For each step, the loop checks that exactly one kept copy was added, that it is the newest
    // by name and byte-identical to the live manifest, and that the live serial went up by one.
    struct Step {
        const char* what;
        std::function<std::string()> run;  // the kept copy's name, as the step reports it
        // Whether the copy should be named as a rollback, with +rollback- after the serial mark.
        bool rollback_copy;
    };
    // Returns a step that writes the client, builds the version, and returns the name of the kept
    // copy.
    const auto publish = [this](const char* client, const char* version) {
        return [=, this] {
            write_file(dir / "game/bin64/vesk.bin", client);
            const BuildResult r = build(version);
            EXPECT_EQ(r.exit_code, kExitOk);
            return r.issued.kept_as;
        };
    };
    // An empty to is a plain rollback; a version name rolls to that release.
    const auto roll = [this](std::string to) {
        return [=, this] {
            RollbackOptions o{dir / "out"};
            o.to = to;
            const RollbackResult r = rollback_store(o);
            EXPECT_EQ(r.exit_code, kExitOk) << (r.problems.empty() ? r.usage_error : r.problems[0].text());
            return r.issued.kept_as;
        };
    };
    const std::vector<Step> steps = {
        {"the first release", publish("client v1", "1.0"), false},
        {"a second release", publish("client v2", "2.0"), false},
        {"the same content again", publish("client v2", "2.0"), false},
        {"a rollback", roll(""), true},
        {"a roll forward", roll("2.0"), true},
        {"a version unfit for a file name", publish("client v3", "1.0 \xCE\xB2/x"), false},
    };
    std::uint64_t serial = 0;
    for (const auto& step : steps) {
        const std::vector<std::string> before = kept_names(dir / "out");
        const std::string kept_as = step.run();
        ++serial;
        const std::vector<std::string> after = kept_names(dir / "out");
        ASSERT_EQ(after.size(), before.size() + 1) << step.what;
        EXPECT_EQ(after.back(), kept_as) << step.what;
        EXPECT_EQ(read_file(dir / "out/launcher/manifests" / kept_as), read_file(manifest())) << step.what;
        EXPECT_EQ(read_manifest(read_file(manifest())).serial, serial) << step.what;
        // Kept names carry -sN- for serial N, or -sN+rollback- for copies issued by
        // rollback_store.
        const std::string mark = "-s" + std::to_string(serial) + (step.rollback_copy ? "+rollback-" : "-");
        EXPECT_NE(kept_as.find(mark), std::string::npos) << step.what << ": " << kept_as;
    }
    // In the sixth name, each of the four bytes between 1.0 and x (a space, two non-ASCII bytes
    // and a slash) becomes one underscore.
    EXPECT_NE(kept_names(dir / "out").back().find("-s6-1.0____x.json"), std::string::npos);
}

TEST_F(Republish, RollbackWalksBackOnePublicationAtATime) {
    // Three releases, with serials 1 to 3.
    for (int v = 1; v <= 3; ++v) {
        write_file(dir / "game/bin64/vesk.bin", "client v" + std::to_string(v));
        ASSERT_EQ(build(std::to_string(v) + ".0").exit_code, kExitOk);
    }
    const std::vector<std::string> kept = kept_names(dir / "out");
    ASSERT_EQ(kept.size(), 3u);
    // Text of the i-th oldest kept copy.
    const auto kept_text = [&](std::size_t i) { return read_file(dir / "out/launcher/manifests" / kept[i]); };
    // A rollback re-issues the kept release under the next serial.
    const auto served_as = [&](std::size_t i, std::uint64_t serial) {
        const ManifestReading served = read_manifest(read_file(manifest()));
        EXPECT_EQ(release_content(served), release_content(read_manifest(kept_text(i))));
        EXPECT_EQ(served.serial, serial);
    };

    // Each rollback goes one release further back, although each keeps its copy.
    std::uint64_t serial = 3;
    // The first rollback serves 2.0 as serial 4 and the second serves 1.0 as serial 5, even though
    // 2.0's rollback copy is then the newest kept.
    for (const auto& [version, index] : {std::pair{"2.0", 1u}, std::pair{"1.0", 0u}}) {
        const RollbackResult r = rollback_store({dir / "out"});
        ASSERT_EQ(r.exit_code, kExitOk) << (r.problems.empty() ? "" : r.problems[0].text());
        EXPECT_EQ(r.version, version);
        EXPECT_FALSE(r.forward);
        EXPECT_EQ(r.issued.serial, ++serial);
        served_as(index, serial);
    }
    EXPECT_EQ(kept_names(dir / "out").size(), 5u);
    // Nothing is older than 1.0, so this rollback is refused and 1.0 is still served under serial
    // 5.
    const RollbackResult oldest = rollback_store({dir / "out"});
    EXPECT_EQ(oldest.exit_code, kExitInvalid);
    served_as(0, serial);

    // Forward again by name; the list marks the served manifest's own copy, once.
    RollbackOptions to{dir / "out"};
    // to may be a kept copy's file name: kept[2] is the 3.0 release, reissued as serial 6.
    to.to = kept[2];
    const RollbackResult forward = rollback_store(to);
    ASSERT_EQ(forward.exit_code, kExitOk);
    EXPECT_TRUE(forward.forward);
    served_as(2, ++serial);
    RollbackOptions list{dir / "out"};
    list.list = true;
    const RollbackResult listed = rollback_store(list);
    ASSERT_EQ(listed.kept.size(), 6u);
    // Six copies, and only the newest, the one from the roll forward, is marked as served.
    for (std::size_t i = 0; i < listed.kept.size(); ++i) EXPECT_EQ(listed.kept[i].current, i == 5) << i;
    EXPECT_EQ(listed.kept[5].version, "3.0");
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk);
    // From there, back is the release served before the roll forward.
    EXPECT_EQ(rollback_store({dir / "out"}).version, "1.0");
}

// What a rollback without --to puts back: the release served before the
// current one went live, however the history got there.
TEST_F(Republish, RollbackGoesToTheReleaseServedBeforeTheCurrentOne) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;  // "build V" (client "client V") or "rollback"
        std::string back_to;
    };
    // Traced: after 1, 2, 3, a rollback to 2 and then 4, back gives 2. Building 2 twice more adds
    // no release, so back is 1. After 1, 2, 3 and a rollback, building 2 again continues from the
    // rollback, so back is 1. Building 1 after 2 is a new publication, so back is 2.
    const std::vector<Case> cases = {
        {"after a rollback and a new build", {"build 1", "build 2", "build 3", "rollback", "build 4"}, "2"},
        {"after re-signing the current release", {"build 1", "build 2", "build 2", "build 2"}, "1"},
        {"after a rollback re-signed by a build", {"build 1", "build 2", "build 3", "rollback", "build 2"}, "1"},
        {"after re-publishing an older release", {"build 1", "build 2", "build 1"}, "2"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty store.
        fs::remove_all(dir / "out");
        for (const auto& step : c.steps) {
            if (step == "rollback") {
                ASSERT_EQ(rollback_store({dir / "out"}).exit_code, kExitOk) << c.what;
                continue;
            }
            // The text after "build " is the version, and it also names the client.
            const std::string v = step.substr(6);
            write_file(dir / "game/bin64/vesk.bin", "client " + v);
            ASSERT_EQ(build(v).exit_code, kExitOk) << c.what;
        }
        const RollbackResult r = rollback_store({dir / "out"});
        EXPECT_EQ(r.exit_code, kExitOk) << c.what;
        EXPECT_EQ(r.version, c.back_to) << c.what;
    }
}

// The live manifest's own kept copy survives any prune, so rollback can still
// tell what is served and go back from it.
TEST_F(Republish, PruneKeepsTheLiveManifestsOwnCopyWhateverWentLive) {
    struct Case {
        const char* what;
        std::function<void()> last;
    };
    // Three ways to make the live manifest something other than a new release before pruning with
    // keep 0.
    const std::vector<Case> cases = {
        {"a rollback", [&] { ASSERT_EQ(rollback_store({dir / "out"}).exit_code, kExitOk); }},
        {"a roll forward",
         [&] {
             ASSERT_EQ(rollback_store({dir / "out"}).exit_code, kExitOk);
             RollbackOptions o{dir / "out"};
             o.to = "3.0";
             ASSERT_EQ(rollback_store(o).exit_code, kExitOk);
         }},
        {"the same content again", [&] { ASSERT_EQ(build("3.0").exit_code, kExitOk); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "out");
        for (int v = 1; v <= 3; ++v) {
            write_file(dir / "game/bin64/vesk.bin", "client " + std::to_string(v));
            ASSERT_EQ(build(std::to_string(v) + ".0").exit_code, kExitOk);
        }
        c.last();
        // Whatever went live, the one copy left is byte-for-byte the live manifest, and rollback's
        // list still marks it current.
        VerifyOptions none{dir / "out", true};
        none.keep = 0;
        const VerifyResult pruned = verify_store(none);
        ASSERT_EQ(pruned.exit_code, kExitOk) << c.what;
        const std::vector<std::string> left = kept_names(dir / "out");
        ASSERT_EQ(left.size(), 1u) << c.what;
        EXPECT_EQ(read_file(dir / "out/launcher/manifests" / left[0]), read_file(manifest())) << c.what;
        RollbackOptions list{dir / "out"};
        list.list = true;
        const RollbackResult listed = rollback_store(list);
        ASSERT_EQ(listed.kept.size(), 1u) << c.what;
        EXPECT_TRUE(listed.kept[0].current) << c.what;
        EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk) << c.what;
    }
}

// --keep counts releases: copies of one release (re-signed from cron, say)
// do not push older releases out.
TEST_F(Republish, PruneKeepsTheNewestReleasesNotJustTheNewestCopies) {
    // Six builds but only three releases: 1, 2, and four copies of 3.
    for (const char* v : {"1", "2", "3", "3", "3", "3"}) {
        write_file(dir / "game/bin64/vesk.bin", std::string("client ") + v);
        ASSERT_EQ(build(v).exit_code, kExitOk);
    }
    VerifyOptions two{dir / "out", true};
    // keep 2 keeps releases 3 and 2, including every copy of 3; only release 1's manifest and
    // client go.
    two.keep = 2;
    const VerifyResult r = verify_store(two);
    ASSERT_EQ(r.exit_code, kExitOk);
    EXPECT_EQ(r.pruned.manifests.size(), 1u);
    EXPECT_EQ(r.pruned.blobs, std::vector<std::string>{"files/" + sha256_hex("client 1") + ".bin"});
    EXPECT_TRUE(fs::exists(blob("client 2")));
    // Five of the six copies remain, and rollback still finds 2.
    EXPECT_EQ(kept_names(dir / "out").size(), 5u);
    EXPECT_EQ(rollback_store({dir / "out"}).version, "2");
}

TEST_F(Republish, RollbackRefusesWhileABlobOfTheEarlierVersionIsMissingOrDamaged) {
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    ASSERT_EQ(build("2.0").exit_code, kExitOk);
    const std::string current = read_file(manifest());
    // First the blob keeps its length with other bytes, then it is removed. Each time, rollback
    // names that one blob, its fault and the path that needs it, and the live manifest is
    // unchanged.
    for (const auto& [damage, expected] : {std::pair{"CLIENT V1", "wrong SHA-256"}, std::pair{"", "missing"}}) {
        if (*damage)
            write_file(blob("client v1"), damage);
        else
            fs::remove(blob("client v1"));
        const RollbackResult r = rollback_store({dir / "out"});
        EXPECT_EQ(r.exit_code, kExitInvalid);
        ASSERT_EQ(r.problems.size(), 1u);
        EXPECT_EQ(r.problems[0].text(),
                  "files/" + sha256_hex("client v1") + ".bin: " + expected + " (named by bin64/vesk.bin)");
        EXPECT_EQ(read_file(manifest()), current);
    }
    // Re-publishing the old folder repairs the store; then the way back is open.
    write_file(dir / "game/bin64/vesk.bin", "client v1");
    // Building 1.0 again rewrites the damaged blob; building 2.0 after it makes 2.0 live again, so
    // there is a release to go back from.
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    ASSERT_EQ(build("2.0").exit_code, kExitOk);
    EXPECT_EQ(rollback_store({dir / "out"}).version, "1.0");
}

// Runs `change` just before the first byte of any blob is written: every
// source has been hashed by then and no copy has been made yet.
class ChangeBeforeFirstWrite : public StoreIo {
public:
    // change runs once, on the first write through this object; call_once keeps it to one run even
    // if writes arrive from several threads.
    explicit ChangeBeforeFirstWrite(std::function<void()> change) : change_(std::move(change)) {}
    ssize_t write(int fd, const void* data, std::size_t size) override {
        std::call_once(once_, change_);
        return StoreIo::write(fd, data, size);
    }

private:
    std::function<void()> change_;
    std::once_flag once_;
};

struct LateChange {
    const char* name;
    std::function<void(const fs::path& file)> change;
};
void PrintTo(const LateChange& c, std::ostream* os) { *os << c.name; }

class SourceChangedWhileStoring : public Republish, public ::testing::WithParamInterface<LateChange> {};

TEST_P(SourceChangedWhileStoring, FailsWithoutPublishingOrLeavingTemporaries) {
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    const std::string old_manifest = read_file(manifest());
    // New pak content gives a blob not yet in the store, so it must be copied.
    const std::string pak(3 << 20, 'p');  // a new blob, several buffers long
    write_file(dir / "game/Data/a.pak", pak);
    write_file(dir / "game/Data/copy.pak", pak);

    // Both paks are changed, so whichever of the two files with shared content is copied first
    // finds the change.
    ChangeBeforeFirstWrite io([&] {
        for (const char* name : {"a.pak", "copy.pak"}) GetParam().change(dir / "game/Data" / name);
    });
    BuildOptions o{"2.0", dir / "game", dir / "out"};
    o.io = &io;
    o.jobs = 1;  // the pak, largest, is stored first
    const BuildResult r = build_release(o);
    // What was copied disagrees with what was hashed, so the build fails and the old manifest
    // stays live.
    EXPECT_EQ(r.exit_code, kExitIo);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find("changed while being published: "), std::string::npos) << r.error->message();
    EXPECT_EQ(read_file(manifest()), old_manifest);
    // No blob exists under the new digest and no temporary remains: the failed copy is not kept.
    EXPECT_FALSE(fs::exists(blob(pak)));
    EXPECT_TRUE(temp_names(dir / "out/launcher/files").empty());
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk);
}

// Test names come from each LateChange's name, through the generator at the end.
INSTANTIATE_TEST_SUITE_P(
    Store, SourceChangedWhileStoring,
    ::testing::Values(
        // Same length, other bytes beyond the first buffer: only the digest of
        // what was copied can tell.
        LateChange{"RewrittenInPlace",
                   [](const fs::path& f) { write_file(f, std::string(3 << 20, 'p').replace(2 << 20, 1, "q")); }},
        // The hashed length is copied whole, but the file goes on.
        LateChange{"Grew", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; }}),
    [](const ::testing::TestParamInfo<LateChange>& info) { return std::string(info.param.name); });

// Full disk, simulated through an injected writer (see FullDiskIo).
TEST_F(Republish, FullDiskWhileStoringBlobsKeepsTheOldManifest) {
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    const std::string old_manifest = read_file(manifest());
    write_file(dir / "game/bin64/vesk.bin", std::string(2 << 20, 'v'));
    write_file(dir / "game/new.dat", std::string(1 << 20, 'n'));

    FullDiskIo disk(1 << 20);  // room for part of the new blobs only
    // ENOSPC reaches the result unchanged, and its system error text appears in the message.
    const BuildResult r = build("2.0", &disk);
    EXPECT_EQ(r.exit_code, kExitIo);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->err, ENOSPC);
    EXPECT_NE(r.error->message().find("No space left on device"), std::string::npos) << r.error->message();
    // Nothing new went live and no temporaries remain.
    EXPECT_EQ(read_file(manifest()), old_manifest);
    EXPECT_TRUE(temp_names(dir / "out/launcher/files").empty());
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk);  // 1.0 is still served whole
}

TEST_F(Republish, FullDiskWhileWritingTheManifestKeepsTheOldOne) {
    ASSERT_EQ(build("1.0").exit_code, kExitOk);
    const std::string old_manifest = read_file(manifest());
    const std::string client(100000, 'w');
    write_file(dir / "game/bin64/vesk.bin", client);

    FullDiskIo disk(client.size() + 100);  // the new blob fits, the manifest does not
    const BuildResult r = build("2.0", &disk);
    EXPECT_EQ(r.exit_code, kExitIo);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->err, ENOSPC);
    // The blob, written before the manifest, is complete and correct; only the manifest write ran
    // out of space.
    EXPECT_EQ(read_file(blob(client)), client);
    EXPECT_EQ(read_file(manifest()), old_manifest);
    // No temporary manifest is left in launcher, and no temporary blob in files.
    EXPECT_TRUE(temp_names(dir / "out/launcher").empty());
    EXPECT_TRUE(temp_names(dir / "out/launcher/files").empty());
}

}  // namespace
}  // namespace hm
