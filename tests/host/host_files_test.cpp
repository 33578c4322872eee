// The built filter-host among hostile surroundings: closed standard
// descriptors, outputs that are devices or FIFOs, set-id modes, long names,
// full output streams, missing folders and signals at any moment. Each case
// makes the surroundings in a folder of its own and checks what was left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bmp_codec.h"
#include "image_files.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "oval_fade_reference.h"
#include "png_codec.h"
#include "program_runs.h"
#include "scratch_folder_test.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using filter_host::RgbImage;
using test_support::Bytes;
using test_support::ReadBytes;
using test_support::ReadText;
using test_support::RunResult;
using test_support::ShellQuoted;
using test_support::WriteBytes;

RgbImage ReferenceFaded(RgbImage image) {
    reference::Fade(image.width, image.height, image.pixels.data(), image.pixels.data());
    return image;
}

// The BMP the host must write for `picture`: its faded pixels as a plain
// 24-bit bitmap.
Bytes FadedBitmap(const RgbImage& picture) {
    RgbImage plain = picture;
    plain.metadata = {};
    return filter_host::EncodeBmp(ReferenceFaded(plain));
}

class HostFilesTest : public test_support::ScratchFolderTest {
public:
    // `prefix` runs in the shell first (variables, a reader in the
    // background); `redirections` follow the command (e.g. "2>&-").
    RunResult Run(const std::vector<std::string>& arguments, const std::string& prefix = "",
                  const std::string& redirections = "") const {
        std::string command = prefix + ShellQuoted(FILTER_HOST_PATH);
        for (const std::string& argument : arguments) {
            command += " " + ShellQuoted(argument);
        }
        return test_support::RunInShell("{ " + command + " " + redirections + "; }", folder);
    }
};

// The shell's words that ask for named temporary files, or for the default.
std::string TemporariesMode(bool named) {
    return named ? "FILTER_HOST_NAMED_TEMPORARIES=1 " : "FILTER_HOST_NAMED_TEMPORARIES=0 ";
}

// A JPEG carrying EXIF and a comment, which a BMP cannot hold: every such
// file faded into a BMP prints a warning while the other files of the batch
// are being written.
Bytes PhotoWithMetadata(std::uint32_t seed) {
    RgbImage photo = test_support::RandomPicture(33, 20, seed);
    photo.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    photo.metadata.texts = {{"Comment", "kept where it can be", false}};
    return filter_host::EncodeJpeg(photo);
}

// The names that came to be in `folder` while `run` ran, in order, as
// inotify saw them: created, linked or moved there.
std::vector<std::string> NamesMadeWhile(const fs::path& folder, const std::function<void()>& run) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    run();
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(watch, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) {
                names.emplace_back(event->name);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    return names;
}

// Named temporary files are what FILTER_HOST_NAMED_TEMPORARIES asks for:
// a hidden ".NAME.*.tmp" beside the output while it is written. Without
// it, a new output has no name until it is complete, its own.
TEST_F(HostFilesTest, TheTemporaryFileIsNamedOnlyWhenAskedFor) {
    const std::string input = Write("in.png", filter_host::EncodePng(test_support::RandomPicture(31, 17, 4)));
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const fs::path output = Path(named ? "named.bmp" : "unnamed.bmp");
        RunResult result;
        std::vector<std::string> names =
            NamesMadeWhile(folder, [&] { result = Run({input, output.string()}, TemporariesMode(named)); });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The run's own captured streams are not the program's doing.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name) { return name == "stdout.txt" || name == "stderr.txt"; }),
                    names.end());
        const std::string hidden = "." + output.filename().string() + ".";
        const bool temporaryNamed = std::any_of(names.begin(), names.end(), [&hidden](const std::string& name) {
            return name.rfind(hidden, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        });
        EXPECT_EQ(temporaryNamed, named);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), output.filename().string());
        if (!named) {
            EXPECT_EQ(names.size(), 1u) << "the output came to be under its own name alone, not after " << names.front();
        }
    }
}

// With any standard descriptor closed, the first files the program opens
// would take its number and get its messages (here, the warnings of a
// batch) written into them.
TEST_F(HostFilesTest, ClosedStandardDescriptorsChangeNoOutput) {
    std::vector<std::string> inputs;
    for (std::uint32_t i = 0; i < 48; ++i) {
        inputs.push_back(Write("photo" + std::to_string(i) + ".jpg", PhotoWithMetadata(i)));
    }
    const auto batch = [&inputs](const std::string& out) {
        std::vector<std::string> arguments = {"--threads", "4", "-j", "4", "--format", "bmp", "-o", out};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        return arguments;
    };
    const RunResult open = Run(batch(Path("open").string()));
    ASSERT_EQ(open.exitCode, 0) << open.err;
    ASSERT_NE(open.err.find("warning"), std::string::npos) << "the batch must print while it writes";
    for (const char* closed : {"0<&-", "1>&-", "2>&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closed);
        const fs::path out = Path("closed");
        const RunResult result = Run(batch(out.string()), "", closed);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(Listing(out), Listing(Path("open")));
        for (const std::string& name : Listing(out)) {
            ASSERT_TRUE(ReadBytes(out / name) == ReadBytes(Path("open") / name)) << name << " differs";
        }
        fs::remove_all(out);
    }
}

// What a program prints on a closed standard output goes nowhere: that is a
// failure, not the silent success of a stream reopened for writing.
TEST_F(HostFilesTest, WritingToAClosedOrFullStandardOutputFails) {
    // Only the shell opens it, as a redirection: a user who may not make
    // device nodes takes the system's own full device, which nothing here
    // writes a file beside or over.
    const bool nodeMade = mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    ASSERT_TRUE(nodeMade || geteuid() != 0) << std::strerror(errno);
    const std::string full = ShellQuoted(nodeMade ? Path("full").string() : std::string("/dev/full"));
    const std::string picture = Write("in.png", filter_host::EncodePng(test_support::RandomPicture(16, 12, 4)));
    struct Case {
        std::vector<std::string> arguments;
        std::string redirection;
    };
    const std::vector<Case> cases = {
        {{"--help"}, ">" + full},         {{"--version"}, ">" + full},
        {{"--info"}, ">" + full},         {{"--help"}, ">&-"},
        {{"--version"}, ">&-"},           {{"--format", "png", picture, "-"}, ">" + full},
        {{"--format", "bmp", picture, "-"}, ">&-"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.arguments.front() + " " + testCase.redirection);
        // The errors go to a file: stdout is taken by the redirection.
        const std::string errors = " 2>" + ShellQuoted(Path("err").string());
        const RunResult result = Run(testCase.arguments, "", testCase.redirection + errors);
        EXPECT_EQ(result.exitCode, 1);
        const std::string err = ReadText(Path("err"));
        EXPECT_NE(err.find("standard output"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one message: " << err;
    }
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
}

// A node for the output, and what writing to it must give.
struct SpecialOutput {
    const char* name;
    mode_t type;
    dev_t device;
    bool succeeds;
};

// Made in the test's own folder: never the system's own devices. Major 0
// minor 0 names no device at all, so opening that block node fails as a
// missing disk would.
const std::vector<SpecialOutput>& SpecialOutputs() {
    static const std::vector<SpecialOutput> outputs = {
        {"null-device", S_IFCHR, makedev(1, 3), true},
        {"full-device", S_IFCHR, makedev(1, 7), false},
        {"absent-disk", S_IFBLK, makedev(0, 0), false},
    };
    return outputs;
}

struct NodeIdentity {
    dev_t device;
    ino_t inode;
    mode_t mode;
    dev_t represents;
    bool operator==(const NodeIdentity& other) const {
        return device == other.device && inode == other.inode && mode == other.mode && represents == other.represents;
    }
};

NodeIdentity IdentityOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino, status.st_mode, status.st_rdev};
}

// A device is written through and stays the device it was; it is never
// replaced by a regular file. Both routes are tried: a BMP into a BMP takes
// the mapped one for regular files.
TEST_F(HostFilesTest, DevicesAreWrittenThroughAndNeverReplaced) {
    const RgbImage picture = test_support::RandomPicture(29, 18, 5);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("in.bmp", filter_host::EncodeBmp(picture));
    for (const bool named : {false, true}) {
        for (const SpecialOutput& node : SpecialOutputs()) {
            for (const std::string& input : {png, bmp}) {
                for (const bool throughLink : {false, true}) {
                    SCOPED_TRACE(std::string(node.name) + " from " + input + (named ? ", named" : "") +
                                 (throughLink ? ", through a link" : ""));
                    const fs::path path = Path(node.name);
                    ASSERT_EQ(mknod(path.c_str(), node.type | 0666, node.device), 0)
                        << std::strerror(errno) << " (making device nodes takes root, as in CI)";
                    fs::path output = path;
                    if (throughLink) {
                        output = Path("link.bmp");
                        fs::create_symlink(path, output);
                    }
                    const NodeIdentity nodeBefore = IdentityOf(path);
                    const NodeIdentity outputBefore = IdentityOf(output);
                    const RunResult result = Run({"--format", "bmp", input, output.string()}, TemporariesMode(named));
                    EXPECT_EQ(result.exitCode, node.succeeds ? 0 : 1) << result.err;
                    if (!node.succeeds) {
                        EXPECT_NE(result.err.find(output.string()), std::string::npos) << result.err;
                    }
                    EXPECT_TRUE(IdentityOf(path) == nodeBefore) << "the node was replaced";
                    EXPECT_TRUE(IdentityOf(output) == outputBefore) << "the link was replaced";
                    fs::remove(path);
                    fs::remove(output);
                    EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.bmp", "in.png"})) << "no temporary file";
                }
            }
        }
    }
}

// A FIFO gets the whole file as a stream, the same bytes a regular file
// gets, and stays a FIFO.
TEST_F(HostFilesTest, AFifoGetsTheFileAsAStream) {
    const RgbImage picture = test_support::RandomPicture(41, 27, 6);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("in.bmp", filter_host::EncodeBmp(picture));
    ASSERT_EQ(Run({png, Path("regular.png").string()}).exitCode, 0);
    const Bytes regularPng = ReadBytes(Path("regular.png"));
    struct Case {
        std::string input;
        const char* format;
        Bytes expected;
    };
    const std::vector<Case> cases = {{png, "bmp", FadedBitmap(picture)}, {bmp, "bmp", FadedBitmap(picture)},
                                     {png, "png", regularPng}};
    for (const bool named : {false, true}) {
        for (const Case& testCase : cases) {
            SCOPED_TRACE(testCase.input + " as " + testCase.format + (named ? ", named" : ""));
            const fs::path fifo = Path("fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            const NodeIdentity before = IdentityOf(fifo);
            // Bounded, so that a FIFO replaced by a file fails the case
            // instead of leaving its reader waiting for good.
            const std::string reader =
                "timeout 10 cat " + ShellQuoted(fifo.string()) + " >" + ShellQuoted(Path("got").string()) + " & ";
            const RunResult result =
                Run({"--format", testCase.format, testCase.input, fifo.string()}, reader + TemporariesMode(named),
                    "; wait");
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(IdentityOf(fifo) == before) << "the FIFO was replaced";
            EXPECT_TRUE(ReadBytes(Path("got")) == testCase.expected);
            fs::remove(fifo);
            fs::remove(Path("got"));
        }
    }
}

// A socket bound at `path` in the test's folder, of `type`, listening when
// asked; closed with the object, its node left.
struct BoundSocket {
    BoundSocket(const fs::path& path, int type, bool listening) : descriptor(socket(AF_UNIX, type, 0)) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(listen(descriptor, 1), 0);
        }
    }
    ~BoundSocket() { close(descriptor); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    int descriptor;
};

// Everything one connection to `listening` brings, up to its end; nothing
// when none comes within ten seconds, so that a run that never connects
// fails the case instead of leaving it waiting for good.
Bytes ReceivedWhole(int listening) {
    Bytes received;
    pollfd waiting {listening, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) {
        return received;
    }
    const int connection = accept(listening, nullptr, nullptr);
    if (connection < 0) {
        return received;
    }
    std::uint8_t buffer[4096];
    ssize_t got = 0;
    while ((got = read(connection, buffer, sizeof buffer)) > 0) {
        received.insert(received.end(), buffer, buffer + got);
    }
    close(connection);
    return received;
}

// A listening stream socket gets the file as a FIFO does; a socket that
// takes no stream (a datagram one, or one nobody listens on) fails, named.
// Either way the socket stays.
TEST_F(HostFilesTest, SocketsGetAStreamOrFailAndStay) {
    const RgbImage picture = test_support::RandomPicture(31, 19, 7);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        {
            const BoundSocket listening(Path("listening"), SOCK_STREAM, true);
            const NodeIdentity before = IdentityOf(Path("listening"));
            Bytes received;
            std::thread receiver([&received, &listening] { received = ReceivedWhole(listening.descriptor); });
            const RunResult result = Run({"--format", "bmp", png, Path("listening").string()}, TemporariesMode(named));
            receiver.join();
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(received == FadedBitmap(picture));
            EXPECT_TRUE(IdentityOf(Path("listening")) == before) << "the socket was replaced";
        }
        for (const auto& [name, type] : {std::pair<const char*, int>{"datagram", SOCK_DGRAM}, {"deaf", SOCK_STREAM}}) {
            SCOPED_TRACE(name);
            const BoundSocket bound(Path(name), type, false);
            const NodeIdentity before = IdentityOf(Path(name));
            const RunResult result = Run({"--format", "png", png, Path(name).string()}, TemporariesMode(named));
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find("cannot write '" + Path(name).string() + "': a socket"), std::string::npos)
                << result.err;
            EXPECT_TRUE(IdentityOf(Path(name)) == before) << "the socket was replaced";
        }
        for (const char* name : {"listening", "datagram", "deaf"}) {
            fs::remove(Path(name));
        }
        EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.png"})) << "no temporary file";
    }
}

// A link is the user's way to a file, or the system's (/dev/stdout leads to
// /proc/self/fd/1): it stays a link, and the file it leads to is replaced.
TEST_F(HostFilesTest, LinksStayAndTheFileTheyLeadToIsReplaced) {
    const RgbImage picture = test_support::RandomPicture(21, 13, 12);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        Write("file.bmp", Bytes{'o', 'l', 'd'});
        fs::create_symlink("file.bmp", Path("link.bmp"));
        fs::create_symlink("link.bmp", Path("link-to-link.bmp"));
        for (const char* link : {"link.bmp", "link-to-link.bmp"}) {
            SCOPED_TRACE(link);
            const RunResult result = Run({png, Path(link).string()}, TemporariesMode(named));
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(fs::is_symlink(Path(link)));
            EXPECT_TRUE(ReadBytes(Path("file.bmp")) == FadedBitmap(picture));
            WriteBytes(Path("file.bmp"), Bytes{'o', 'l', 'd'});
        }
        // Standard output is a regular file here (the run's caught output).
        fs::create_symlink("/proc/self/fd/1", Path("standard-output"));
        const RunResult throughProc = Run({"--format", "bmp", png, Path("standard-output").string()},
                                          TemporariesMode(named));
        EXPECT_EQ(throughProc.exitCode, 0) << throughProc.err;
        EXPECT_TRUE(fs::is_symlink(Path("standard-output")));
        EXPECT_TRUE(Bytes(throughProc.out.begin(), throughProc.out.end()) == FadedBitmap(picture));
        EXPECT_EQ(Listing(folder), (std::vector<std::string>{"file.bmp", "in.png", "link-to-link.bmp", "link.bmp",
                                                             "standard-output"}));
        for (const char* name : {"file.bmp", "link.bmp", "link-to-link.bmp", "standard-output"}) {
            fs::remove(Path(name));
        }
    }
}

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// A replaced file keeps its permissions, but never the set-user-ID,
// set-group-ID or sticky bit: the picture is not the program it replaces.
TEST_F(HostFilesTest, AReplacedFileKeepsItsPermissionsWithoutSetIdBits) {
    const RgbImage picture = test_support::RandomPicture(23, 14, 8);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("in.bmp", filter_host::EncodeBmp(picture));
    const std::vector<mode_t> modes = {04777, 02755, 01777, 06750, 07640, 0600, 0640, 0444};
    for (const bool named : {false, true}) {
        for (const std::string& input : {png, bmp}) {
            for (const mode_t mode : modes) {
                SCOPED_TRACE(std::to_string(mode) + " from " + input + (named ? ", named" : ""));
                const fs::path output = Path("target.bmp");
                WriteBytes(output, Bytes{'o', 'l', 'd'});
                ASSERT_EQ(chmod(output.c_str(), mode), 0);
                ASSERT_EQ(ModeOf(output), mode);
                const RunResult result = Run({input, output.string()}, TemporariesMode(named));
                ASSERT_EQ(result.exitCode, 0) << result.err;
                EXPECT_EQ(ModeOf(output), mode & 0777);
                EXPECT_TRUE(ReadBytes(output) == FadedBitmap(picture));
                fs::remove(output);
            }
        }
    }
}

// The owner and group a replaced file had, where this user may give them:
// root may give any, so a picture root fades in place stays its owner's;
// another user may give a group of theirs.
TEST_F(HostFilesTest, AReplacedFileKeepsItsOwnerAndGroup) {
    const RgbImage picture = test_support::RandomPicture(17, 12, 13);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("in.bmp", filter_host::EncodeBmp(picture));
    uid_t owner = geteuid();
    gid_t group = getegid();
    if (owner == 0) {
        owner = 65534;
        group = 65534;
    } else {
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
        groups.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        for (const gid_t other : groups) {
            group = other != getegid() ? other : group;
        }
    }
    for (const bool named : {false, true}) {
        for (const std::string& input : {png, bmp}) {
            SCOPED_TRACE(input + (named ? ", named" : ""));
            const fs::path output = Path("owned.bmp");
            WriteBytes(output, Bytes{'o', 'l', 'd'});
            ASSERT_EQ(chown(output.c_str(), owner, group), 0) << std::strerror(errno);
            ASSERT_EQ(chmod(output.c_str(), 06755), 0);
            const RunResult result = Run({input, output.string()}, TemporariesMode(named));
            ASSERT_EQ(result.exitCode, 0) << result.err;
            struct stat status {};
            ASSERT_EQ(stat(output.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, owner);
            EXPECT_EQ(status.st_gid, group);
            EXPECT_EQ(status.st_mode & 07777, 0755u);
            EXPECT_TRUE(ReadBytes(output) == FadedBitmap(picture));
            fs::remove(output);
        }
    }
}

// Temporary names are longer than their file's own; a name at the folder's
// limit must still be written, and replaced, in either mode.
TEST_F(HostFilesTest, NamesAtTheFileSystemsLimitAreWrittenAndReplaced) {
    const RgbImage picture = test_support::RandomPicture(19, 11, 9);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    ASSERT_GE(limit, 14);
    std::string accented;
    while (accented.size() + 2 + 4 <= static_cast<std::size_t>(limit)) {
        accented += "\xC3\xA9";  // é: a cut through it would be no UTF-8
    }
    const std::vector<std::string> names = {std::string(246 - 4, 'n') + ".bmp",
                                            std::string(static_cast<std::size_t>(limit) - 4, 'm') + ".bmp",
                                            accented + ".bmp"};
    for (const bool named : {false, true}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::to_string(name.size()) + " bytes" + (named ? ", named" : ""));
            const fs::path output = Path(name);
            for (int time = 0; time < 2; ++time) {
                const RunResult result = Run({png, output.string()}, TemporariesMode(named));
                ASSERT_EQ(result.exitCode, 0) << (time == 0 ? "writing: " : "replacing: ") << result.err;
                EXPECT_TRUE(ReadBytes(output) == FadedBitmap(picture));
            }
            EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.png", name})) << "no temporary file";
            fs::remove(output);
        }
    }
}

// -o DIR makes DIR when its parent is there; else the batch fails once,
// not once per input, and makes nothing.
TEST_F(HostFilesTest, AMissingOutputFolderIsMadeWhenItsParentExists) {
    const RgbImage picture = test_support::RandomPicture(15, 10, 10);
    const std::string first = Write("first.png", filter_host::EncodePng(picture));
    const std::string second = Write("second.png", filter_host::EncodePng(picture));
    for (const std::string& out : {Path("new").string(), Path("new-with-slash").string() + "/"}) {
        SCOPED_TRACE(out);
        const RunResult made = Run({"--format", "bmp", "-o", out, first, second});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        EXPECT_EQ(Listing(out), (std::vector<std::string>{"first.bmp", "second.bmp"}));
        EXPECT_TRUE(ReadBytes(fs::path(out) / "first.bmp") == FadedBitmap(picture));
    }

    Write("a-file", Bytes{'x'});
    const std::vector<std::string> impossible = {Path("missing/new").string(), Path("missing/new/").string(),
                                                 Path("a-file").string(), Path("a-file/new").string()};
    for (const std::string& out : impossible) {
        SCOPED_TRACE(out);
        const auto before = test_support::Snapshot(folder);
        const RunResult result = Run({"-o", out, first, second});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one message: " << result.err;
        EXPECT_NE(result.err.find(out), std::string::npos) << result.err;
        const fs::path missing = Path("missing");
        if (out.rfind(missing.string(), 0) == 0) {
            EXPECT_NE(result.err.find("'" + missing.string() + "' is no folder"), std::string::npos) << result.err;
        }
        EXPECT_TRUE(test_support::Snapshot(folder) == before) << "nothing is made";
    }
}

// Runs of blanks and line breaks as one space, so that wrapped text is
// searched as the sentences it holds.
std::string Unwrapped(const std::string& text) {
    std::string flat;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank) {
            flat += c;
        } else if (!flat.empty() && flat.back() != ' ') {
            flat += ' ';
        }
    }
    return flat;
}

// What a user may count on about the files written is said in --help and
// in the manual page alike.
TEST_F(HostFilesTest, HelpAndManualPageSayHowOutputsAreWritten) {
    const RunResult help = Run({"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const std::string manual = ReadText(MANUAL_PAGE_PATH);
    ASSERT_FALSE(manual.empty());
    for (const char* promise : {"is made when it is missing and its parent folder exists",
                                "keeps its permissions, but no set-user-ID, set-group-ID or sticky bit",
                                "is written to directly, never replaced", "a FIFO gets the file as a stream",
                                "A socket gets the file on a stream connected to it, or fails."}) {
        EXPECT_NE(Unwrapped(help.out).find(promise), std::string::npos) << "--help: " << promise;
        EXPECT_NE(Unwrapped(manual).find(promise), std::string::npos) << "manual page: " << promise;
    }
}

// filter-host started with the interruptions at their defaults whatever
// this process has, standard error into `errors`.
pid_t StartBatch(const std::vector<std::string>& arguments, bool namedTemporaries, const fs::path& errors) {
    std::vector<char*> argv = {const_cast<char*>(FILTER_HOST_PATH)};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "FILTER_HOST_NAMED_TEMPORARIES=", 30) != 0) {
            variables.emplace_back(*variable);
        }
    }
    variables.push_back(std::string("FILTER_HOST_NAMED_TEMPORARIES=") + (namedTemporaries ? "1" : "0"));
    std::vector<char*> environment;
    for (std::string& variable : variables) {
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t interruptions;
    sigemptyset(&interruptions);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&interruptions, signal);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &interruptions);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t process = -1;
    const int started = posix_spawn(&process, FILTER_HOST_PATH, &files, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return started == 0 ? process : -1;
}

// A batch replacing outputs that are there already, interrupted at random
// moments by each signal that is caught: it never leaves a temporary file,
// never a partial output, and says nothing false on its way out.
TEST_F(HostFilesTest, InterruptionsAtAnyMomentLeaveNoTemporaryFile) {
    constexpr int kInputs = 12;
    constexpr int kRunsPerMode = 150;
    const RgbImage picture = test_support::RandomPicture(48, 32, 11);
    const Bytes expected = FadedBitmap(picture);
    const Bytes old = {'o', 'l', 'd'};
    std::vector<std::string> arguments = {"--threads", "4", "-j", "4", "--format", "bmp", "-o", Path("out").string()};
    fs::create_directory(Path("out"));
    for (int i = 0; i < kInputs; ++i) {
        // PNG inputs take the ordinary route, BMP ones the mapped one.
        const std::string name = "in" + std::to_string(i) + (i % 2 == 0 ? ".png" : ".bmp");
        const Bytes file = i % 2 == 0 ? filter_host::EncodePng(picture) : filter_host::EncodeBmp(picture);
        arguments.push_back(Write(name, file));
    }
    const auto resetOutputs = [&] {
        for (int i = 0; i < kInputs; ++i) {
            WriteBytes(Path("out") / ("in" + std::to_string(i) + ".bmp"), old);
        }
    };
    // How long a whole batch takes here (the middle of a few), so that the
    // signals land across it.
    std::vector<std::chrono::microseconds> batchTimes;
    for (int trial = 0; trial < 5; ++trial) {
        resetOutputs();
        const auto started = std::chrono::steady_clock::now();
        const pid_t whole = StartBatch(arguments, false, Path("errors"));
        ASSERT_GT(whole, 0);
        int status = 0;
        ASSERT_EQ(waitpid(whole, &status, 0), whole);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path("errors"));
        batchTimes.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    }
    std::sort(batchTimes.begin(), batchTimes.end());
    const std::chrono::microseconds batchTime = batchTimes[batchTimes.size() / 2];
    std::mt19937 random(20);
    std::uniform_int_distribution<long> moment(0, batchTime.count());
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    int interrupted = 0;
    for (const bool named : {false, true}) {
        for (int run = 0; run < kRunsPerMode; ++run) {
            const int signal = signals[run % 3];
            SCOPED_TRACE(std::string(strsignal(signal)) + ", run " + std::to_string(run) + (named ? ", named" : ""));
            resetOutputs();
            const pid_t process = StartBatch(arguments, named, Path("errors"));
            ASSERT_GT(process, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            ASSERT_EQ(kill(process, signal), 0);
            int status = 0;
            ASSERT_EQ(waitpid(process, &status, 0), process);
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), signal);
                ++interrupted;
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 0) << "finished before the signal";
            }
            const std::string errors = ReadText(Path("errors"));
            EXPECT_EQ(errors, "") << "nothing went wrong but the signal";
            const std::vector<std::string> left = Listing(Path("out"));
            std::string names;
            for (const std::string& name : left) {
                names += " " + name;
            }
            ASSERT_EQ(left.size(), static_cast<std::size_t>(kInputs)) << "no temporary file:" << names;
            for (const std::string& name : left) {
                const Bytes content = ReadBytes(Path("out") / name);
                ASSERT_TRUE(content == old || content == expected) << name << " is neither the old file nor the new";
            }
        }
    }
    EXPECT_GT(interrupted, 2 * kRunsPerMode / 3) << "a third of the signals at least must land while the batch runs";
}

}  // namespace
