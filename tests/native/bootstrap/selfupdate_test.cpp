/*
 * Tests the launcher's self-update logic, mostly as tables of facts and expected results. They
 * cover how exe file names are parsed and built, which staged exes a start considers, PID parsing,
 * and the one-line event texts. They also cover the decisions made at start (decide_start,
 * decide_staged), after a promotion (promotion_outcome) and after the script host ends
 * (decide_after). One DecideAfter test checks invariants over every combination of facts instead
 * of chosen rows. The rest cover rename retries, path splitting, environment editing, the
 * environment block layout and hex text.
 */
#include "selfupdate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hm {
namespace {

// Two different 64-digit lower-case hex strings serve as file hashes. The W forms widen them char
// by char, which is exact because every character is ASCII.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const WString kShaW(kSha.begin(), kSha.end());
// The same hash in upper case. Parsing accepts it but stores the lower-case form.
const WString kShaUpperW = u"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const WString kOtherW(kOther.begin(), kOther.end());

// These build the ExeName expected for each kind. Only a staged name carries a sha; the canonical
// and previous builders leave it empty.
ExeName canonical(WString stem = u"HollowmereLauncher") { return {NameKind::canonical, std::move(stem), {}}; }
ExeName staged(std::string sha = kSha, WString stem = u"HollowmereLauncher") {
    return {NameKind::staged, std::move(stem), std::move(sha)};
}
ExeName previous(WString stem = u"HollowmereLauncher") { return {NameKind::previous, std::move(stem), {}}; }

TEST(ParseExeName, TellsCanonicalStagedAndPreviousNamesApart) {
    // A staged name needs exactly 64 hex digits between a non-empty stem and ".exe", and
    // "previous" matches in any case. Any other name ending in ".exe" is canonical, with
    // everything before ".exe" as its stem. Nothing before ".exe", or a different ending, parses
    // to nothing.
    const struct {
        WString name;
        std::optional<ExeName> expected;
    } cases[] = {
        {u"HollowmereLauncher.exe", canonical()},
        {u"HollowmereLauncher.EXE", canonical()},
        // a renamed launcher keeps its own stem, dots and all
        {u"Hollowmere.exe", canonical(u"Hollowmere")},
        {u"My.Launcher v2.exe", canonical(u"My.Launcher v2")},
        {u"HollowmereLauncher." + kShaW + u".exe", staged()},
        {u"Hollowmere." + kShaW + u".exe", staged(kSha, u"Hollowmere")},
        // hex of either case; the hash is kept in lower case
        {u"HollowmereLauncher." + kShaUpperW + u".exe", staged()},
        {u"HollowmereLauncher.previous.exe", previous()},
        {u"HollowmereLauncher.PREVIOUS.Exe", previous()},
        {u"Hollowmere.previous.exe", previous(u"Hollowmere")},
        // one digit short or long, or not hex: an ordinary name
        {u"HollowmereLauncher." + kShaW.substr(1) + u".exe", canonical(u"HollowmereLauncher." + kShaW.substr(1))},
        {u"HollowmereLauncher.0" + kShaW + u".exe", canonical(u"HollowmereLauncher.0" + kShaW)},
        {u"HollowmereLauncher." + kShaW.substr(1) + u"g.exe",
         canonical(u"HollowmereLauncher." + kShaW.substr(1) + u"g")},
        // no stem before the hash or before ".previous"
        {u"." + kShaW + u".exe", canonical(u"." + kShaW)},
        {u".previous.exe", canonical(u".previous")},
        // not an exe name at all
        {u".exe", std::nullopt},
        {u"HollowmereLauncher." + kShaW + u".failed", std::nullopt},
        {u"HollowmereLauncher.ps1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.name));
        const std::optional<ExeName> got = parse_exe_name(c.name);
        // ASSERT ends the test when presence differs, before the lines below dereference an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, c.expected->kind);
        EXPECT_EQ(got->stem, c.expected->stem);
        EXPECT_EQ(got->sha, c.expected->sha);
    }
}

TEST(ExeNames, MadeFromTheStemAndReadBackAsTheSameKind) {
    // The "a.b" stem checks that a dot inside a stem survives building a name and parsing it back.
    for (const WString stem : {u"HollowmereLauncher", u"Hollowmere", u"a.b"}) {
        SCOPED_TRACE(to_utf8(stem));
        EXPECT_EQ(canonical_name(stem), stem + u".exe");
        EXPECT_EQ(staged_name(stem, kSha), stem + u"." + kShaW + u".exe");
        EXPECT_EQ(previous_name(stem), stem + u".previous.exe");
        EXPECT_EQ(failed_name(stem, kSha), stem + u"." + kShaW + u".failed");
        EXPECT_EQ(parse_exe_name(staged_name(stem, kSha))->kind, NameKind::staged);
        EXPECT_EQ(parse_exe_name(previous_name(stem))->kind, NameKind::previous);
        EXPECT_EQ(parse_exe_name(canonical_name(stem))->stem, stem);
        // A ".failed" name does not parse as any kind of exe name.
        EXPECT_FALSE(parse_exe_name(failed_name(stem, kSha)));
    }
}

TEST(StagedAmong, OnlyThisStemsStagedExesOtherThanItself) {
    const std::vector<WString> names = {
        u"HollowmereLauncher.exe",
        u"HollowmereLauncher.previous.exe",
        u"HollowmereLauncher." + kShaW + u".exe",
        u"hollowmerelauncher." + kOtherW + u".EXE",   // names are compared as Windows does
        u"HollowmereLauncher." + kShaW + u".failed",  // a failed one is the script's to clear
        u".hm-download-abc.tmp",
        u"Other." + kShaW + u".exe",                // another launcher's
        u"HollowmereLauncher.x" + kShaW + u".exe",  // not this stem
    };
    // Two names match: this stem's staged name, and the other hash written with the stem and
    // extension in another case. The canonical, previous and ".failed" names, the temporary file,
    // another stem, and a stem with extra text before the hash are all left out.
    std::vector<ExeName> found = staged_among(names, u"HollowmereLauncher", u"HollowmereLauncher.exe");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].sha, kSha);
    EXPECT_EQ(found[1].sha, kOther);

    // Running from a staged name: that file is itself, not one to start.
    found = staged_among(names, u"HollowmereLauncher", u"HOLLOWMERELAUNCHER." + kShaW + u".exe");
    // Passing a staged name as its own file name, in another case, removes exactly that entry and
    // leaves the other hash.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].sha, kOther);

    // No name in the list has the stem "Hollowmere", so nothing is found even though other names
    // begin with it.
    EXPECT_TRUE(staged_among(names, u"Hollowmere", u"Hollowmere.exe").empty());
}

TEST(ParsePid, DecimalFromOneTo32Bits) {
    const struct {
        WString text;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {u"1", 1u},
        {u"4242", 4242u},
        {u"0004", 4u},
        {u"4294967295", 4294967295u},
        {u"4294967296", {}},
        {u"0", {}},
        {u"", {}},
        {u"-5", {}},
        {u"12 ", {}},
        {u"0x10", {}},
        {u"99999999999", {}},
    };
    // From the rows: 1 to 4294967295 in plain decimal, with leading zeros allowed. Zero, empty
    // text, a sign, a trailing blank, hex and anything past 32 bits all fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.text));
        EXPECT_EQ(parse_pid(c.text), c.expected);
    }
}

TEST(Events, OneLineInTheAgreedForm) {
    // Each event is a keyword followed by fields separated by single blanks. Hashes are lower-case
    // hex and codes are decimal. A "-" takes the old hash's place where no exe was there before,
    // as in the promotion rows below.
    EXPECT_EQ(event_updated(kOther, kSha), u"updated " + kOtherW + u" " + kShaW);
    EXPECT_EQ(event_updated("-", kSha), u"updated - " + kShaW);
    EXPECT_EQ(event_promote_failed(kSha, 5), u"promote-failed " + kShaW + u" 5");
    EXPECT_EQ(event_start_failed(kSha, 225), u"start-failed " + kShaW + u" 225");
    EXPECT_EQ(event_staged_damaged(kSha), u"staged-damaged " + kShaW);
    EXPECT_EQ(event_staged_many(), u"staged-many");
    EXPECT_EQ(event_rolled_back(kSha, 3221225477u), u"rolled-back " + kShaW + u" 3221225477");
}

TEST(DecideStart, PromotesOnlyAStartedSideNameAndHealsAMissingCanonical) {
    const struct {
        const char* row;
        ExeName self;
        std::optional<std::uint32_t> promote;
        bool canonical_exists;
        StartAction expected;
        bool keeps_previous;
    } cases[] = {
        {"canonical, nothing set", canonical(), {}, true, StartAction::check_staged, false},
        {"renamed launcher", canonical(u"Hollowmere"), {}, true, StartAction::check_staged, false},
        {"canonical with a stray promote variable", canonical(), 77u, true, StartAction::check_staged, false},
        {"staged, started to promote", staged(), 77u, true, StartAction::promote, true},
        {"staged, started to promote, canonical gone", staged(), 77u, false, StartAction::promote, false},
        {"previous, started to roll back", previous(), 77u, true, StartAction::promote, false},
        {"staged, started by hand", staged(), {}, true, StartAction::run, true},
        {"previous, started by hand", previous(), {}, true, StartAction::run, false},
        {"staged, canonical missing", staged(), {}, false, StartAction::self_heal, false},
        {"previous, canonical missing", previous(), {}, false, StartAction::self_heal, false},
    };
    // From these rows: a staged or previous exe started with the promote value set promotes, even
    // when the canonical file is gone. Started without it, such an exe runs as itself, unless the
    // canonical file is missing; then it self-heals. A canonical exe checks for staged exes and
    // ignores a stray promote value. promotion_keeps_previous holds here only for a staged exe
    // whose canonical file exists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(decide_start({c.self, c.promote, c.canonical_exists}), c.expected);
        EXPECT_EQ(promotion_keeps_previous(c.self, c.canonical_exists), c.keeps_previous);
    }
}

TEST(PromotionOutcome, TheNewExesFirstSessionOrItsSideNameAndTheEventToTell) {
    const WString rolled_back = event_rolled_back(kSha, 1);
    const struct {
        const char* row;
        ExeName self;
        std::optional<std::uint32_t> failure;
        std::string old_sha;
        std::optional<WString> handed_on;
        bool promoted_now, from_staged_name;
        std::optional<WString> event;
    } cases[] = {
        {"new exe took the name", staged(), {}, kOther, {}, true, false, u"updated " + kOtherW + u" " + kShaW},
        {"new exe, no exe was there", staged(), {}, "-", {}, true, false, u"updated - " + kShaW},
        {"new exe, another launcher open", staged(), 5u, kOther, {}, false, true, u"promote-failed " + kShaW + u" 5"},
        {"new exe, previous copy refused",
         staged(),
         112u,
         kOther,
         {},
         false,
         true,
         u"promote-failed " + kShaW + u" 112"},
        // an event left in the environment is not the new exe's to pass on
        {"new exe, stray event",
         staged(),
         {},
         kOther,
         u"staged-many",
         true,
         false,
         u"updated " + kOtherW + u" " + kShaW},
        {"previous back", previous(), {}, "-", rolled_back, false, false, rolled_back},
        {"previous could not take the name back", previous(), 5u, "-", rolled_back, false, false, rolled_back},
        {"previous started without an event", previous(), {}, "-", {}, false, false, {}},
        {"previous with an empty event", previous(), {}, "-", u"", false, false, {}},
    };
    // From the rows: a staged exe with no failure is promoted now and reports "updated OLD NEW",
    // whatever event it was handed. A staged exe whose promotion failed runs on from its side name
    // and reports promote-failed with the failure code. A previous exe never counts as promoted
    // and only passes on a non-empty event it was handed, even when taking the name back failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const PromotionOutcome got = promotion_outcome({c.self, c.failure, c.old_sha, c.handed_on});
        EXPECT_EQ(got.promoted_now, c.promoted_now);
        EXPECT_EQ(got.from_staged_name, c.from_staged_name);
        EXPECT_EQ(got.event, c.event);
    }
}

TEST(DecideStaged, StartsOnlyTheOneWhoseBytesMatchItsName) {
    // A StagedFile holds the parsed name, the digest read from the file, and a code. A digest
    // equal to the hash in the name is correct. A different digest is wrong bytes, and so is the
    // empty digest given for a file over the size limit. No digest with a code means the file
    // could not be read.
    const StagedFile good{staged(), kSha, 0};
    const StagedFile wrong{staged(), kOther, 0};
    const StagedFile cut_off{staged(), std::string(), 0};  // too large to be it
    const StagedFile held{staged(), std::nullopt, 32};
    const StagedFile second{staged(kOther), kOther, 0};
    const struct {
        const char* row;
        std::vector<StagedFile> found;
        StagedAction expected;
    } cases[] = {
        {"nothing staged", {}, StagedAction::none},
        {"staged, correct", {good}, StagedAction::start},
        {"staged, wrong bytes", {wrong}, StagedAction::damaged},
        {"staged, over the size limit", {cut_off}, StagedAction::damaged},
        {"staged, held by another program", {held}, StagedAction::unread},
        {"two staged, both correct", {good, second}, StagedAction::many},
        {"two staged, one damaged", {wrong, second}, StagedAction::many},
    };
    // By these rows, two staged files give `many` whether both are correct or one is damaged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(decide_staged(c.found), c.expected);
    }
}

// exited means started with a known exit code, kNotStarted means never started, and kWaitFailed
// means started but with its exit code unknown. The exhaustive test reads these as started,
// exit_known and exit_code.
HostEnd exited(std::uint32_t code) { return {true, true, code}; }
const HostEnd kNotStarted{false, false, 0};
const HostEnd kWaitFailed{true, false, 0};

TEST(DecideAfter, RollsBackOnlyAFailedFirstSessionAndRestartsOnce) {
    const struct {
        const char* row;
        HostEnd host;
        bool promoted_now, previous_exists, from_staged_name, restarted;
        AfterAction expected;
    } cases[] = {
        {"success", exited(0), false, false, false, false, AfterAction::done},
        {"success after a promotion", exited(0), true, true, false, false, AfterAction::done},
        {"success from the staged name", exited(0), false, false, true, false, AfterAction::done},
        {"failure status", exited(1), false, true, false, false, AfterAction::report},
        {"failure status, first session after a promotion", exited(1), true, true, false, false,
         AfterAction::roll_back},
        {"crash, first session after a promotion", exited(0xC0000005u), true, true, false, false,
         AfterAction::roll_back},
        {"failure status after a promotion, previous gone", exited(1), true, false, false, false, AfterAction::report},
        {"failure status from the staged name", exited(1), false, false, true, false, AfterAction::mark_failed},
        {"failure status from the staged name, previous there", exited(1), false, true, true, false,
         AfterAction::mark_failed},
        {"host not started, after a promotion", kNotStarted, true, true, false, false, AfterAction::report},
        {"host not started, from the staged name", kNotStarted, false, false, true, false, AfterAction::report},
        {"exit code lost, after a promotion", kWaitFailed, true, true, false, false, AfterAction::report},
        {"RESTART", exited(kRestartExitCode), false, false, false, false, AfterAction::restart},
        {"RESTART after a promotion", exited(kRestartExitCode), true, true, false, false, AfterAction::restart},
        {"RESTART from the staged name", exited(kRestartExitCode), false, false, true, false, AfterAction::restart},
        {"RESTART a second time", exited(kRestartExitCode), false, true, false, true, AfterAction::report},
        {"RESTART a second time after a promotion", exited(kRestartExitCode), true, true, false, true,
         AfterAction::roll_back},
        {"success after the restart", exited(0), false, false, false, true, AfterAction::done},
        {"failure after the restart, from the staged name", exited(2), false, false, true, true,
         AfterAction::mark_failed},
    };
    // From the rows: a host that did not start, or whose code is unknown, reports, and a zero exit
    // is done. A first restart request restarts. A failure, or a second restart request, rolls
    // back when this start promoted and the previous exe exists; from a staged name it marks that
    // file failed, and otherwise it reports.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(decide_after({c.host, c.promoted_now, c.previous_exists, c.from_staged_name, c.restarted}),
                  c.expected);
    }
}

// Over every state after the host: nothing is renamed without an exe left to
// run by the canonical name, and nothing repeats.
TEST(DecideAfter, NeverLeavesTheCanonicalNameWithoutAnExeAndNeverLoops) {
    // A second failing code besides 1 keeps the invariants from resting on one value.
    const HostEnd ends[] = {kNotStarted,        kWaitFailed, exited(0), exited(1), exited(kRestartExitCode),
                            exited(0xC0000409u)};
    for (const HostEnd& host : ends) {
        // The four bits give every mix of promoted_now, previous_exists, from_staged_name and
        // restarted for each way the host can end.
        for (int bits = 0; bits < 16; ++bits) {
            const AfterFacts facts{host, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
            if (facts.promoted_now && facts.from_staged_name) continue;  // a promotion either happened or not
            const AfterAction action = decide_after(facts);
            SCOPED_TRACE(testing::Message()
                         << "exit " << host.exit_code << " started " << host.started << " bits " << bits);
            // Rolling back needs the old exe there, and only after this start promoted the new one.
            if (action == AfterAction::roll_back) {
                EXPECT_TRUE(facts.promoted_now && facts.previous_exists);
            }
            // Only a side name is marked failed: the canonical exe stays.
            if (action == AfterAction::mark_failed) {
                EXPECT_TRUE(facts.from_staged_name);
            }
            // A script that did not run is not the exe's fault.
            if (!host.started || !host.exit_known) {
                EXPECT_EQ(action, AfterAction::report);
            }
            // RESTART is honoured once a start.
            if (facts.restarted) {
                EXPECT_NE(action, AfterAction::restart);
            }
            // A session that ended well changes nothing.
            if (host.started && host.exit_known && host.exit_code == 0) {
                EXPECT_EQ(action, AfterAction::done);
            }
        }
    }
}

TEST(RenameRetryable, OnlyWhatAnotherProgramHolds) {
    // Only the three codes listed first are retryable; every other code tried, including 0, is
    // not.
    for (std::uint32_t code : {5u, 32u, 33u}) EXPECT_TRUE(rename_retryable(code)) << code;
    for (std::uint32_t code : {0u, 2u, 3u, 17u, 80u, 183u, 206u}) EXPECT_FALSE(rename_retryable(code)) << code;
}

TEST(SplitPath, FolderAndName) {
    const struct {
        WString path, dir, name;
    } cases[] = {
        {u"C:\\Games\\HollowmereLauncher.exe", u"C:\\Games", u"HollowmereLauncher.exe"},
        {u"C:\\HollowmereLauncher.exe", u"C:", u"HollowmereLauncher.exe"},
        {u"\\\\host\\share\\x\\a.exe", u"\\\\host\\share\\x", u"a.exe"},
        {u"a.exe", u"", u"a.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.path));
        // split_path cuts at the last backslash. A file at a drive root gets "C:" as its folder,
        // and a bare name gets an empty one. Where there is a folder, joining the two parts must
        // rebuild the path exactly.
        const PathParts parts = split_path(c.path);
        EXPECT_EQ(parts.dir, c.dir);
        EXPECT_EQ(parts.name, c.name);
        if (!c.dir.empty()) {
            EXPECT_EQ(join_path({parts.dir, parts.name}), c.path);
        }
    }
    // Paths beyond 248 characters keep their folder, so file calls get the long form.
    const WString deep = u"C:\\" + WString(300, u'd') + u"\\HollowmereLauncher." + kShaW + u".exe";
    // The 300-character folder pushes the path past kLongPathFrom. So after the staged name is
    // swapped for the canonical one, api_path must return the device form of the rebuilt path.
    const PathParts parts = split_path(deep);
    EXPECT_EQ(api_path(join_path({parts.dir, canonical_name(parse_exe_name(parts.name)->stem)})),
              u"\\\\?\\C:\\" + WString(300, u'd') + u"\\HollowmereLauncher.exe");
}

TEST(EnvironmentWith, SetsRemovesAndSortsIgnoringCase) {
    const std::vector<WString> entries = {u"=C:=C:\\x",
                                          u"Path=C:\\Windows",
                                          u"hollowmere_promote=12",
                                          u"TEMP=C:\\t",
                                          u"HOLLOWMERE_LAUNCHER_EVENT=staged-many",
                                          u"a=1"};
    const EnvChange changes[] = {{u"HOLLOWMERE_LAUNCHER_EXE", u"C:\\G\\HollowmereLauncher.exe"},
                                 {u"HOLLOWMERE_LAUNCHER_EVENT", std::nullopt},
                                 {u"HOLLOWMERE_PROMOTE", std::nullopt},
                                 {u"TEMP", u"D:\\t"},
                                 {u"NOT_THERE", std::nullopt}};
    // Changed names match entries in any case, so the lower-case promote entry is removed by its
    // upper-case name. A new name is added, and removing an absent name does nothing. The result
    // is sorted ignoring case, which puts the "=C:" entry first and "a=1" before the upper-case
    // names.
    const std::vector<WString> expected = {u"=C:=C:\\x", u"a=1",
                                           u"HOLLOWMERE_LAUNCHER_EXE=C:\\G\\HollowmereLauncher.exe",
                                           u"Path=C:\\Windows", u"TEMP=D:\\t"};
    EXPECT_EQ(environment_with(entries, changes), expected);
    // With no entries and no changes the result is empty.
    EXPECT_EQ(environment_with({}, {}), std::vector<WString>{});
}

TEST(EnvironmentBlock, EachEntryEndsWithANulAndTheBlockWithAnother) {
    const std::vector<WString> entries = {u"A=1", u"B="};
    // Eight units: "A=1", a NUL, "B=", a NUL and the final NUL. An empty list still yields two
    // NULs.
    EXPECT_EQ(environment_block(entries), WString(u"A=1\0B=\0\0", 8));
    EXPECT_EQ(environment_block({}), WString(u"\0\0", 2));
}

TEST(HexText, LowerCase) {
    // Each byte gives two zero-padded lower-case digits; 0x0f gives "0f".
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_text(bytes), "000fa5ff");
}

}  // namespace
}  // namespace hm
