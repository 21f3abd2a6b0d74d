// Builds update packages (see package.h).
#include "package.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "checksum_list.h"
#include "interrupt.h"
#include "temp_dir.h"
#include "vlibc_cxx.h"

// Passed to posix_spawnp so each tool gets the host tool's own environment.
extern char **environ;

namespace sim {

namespace fs = std::filesystem;

namespace {

// Every failure is a PackageError with this prefix; in BuildPackage the Undo guard removes what
// was written while it unwinds.
[[noreturn]] void Fail(const std::string &what)
{
    throw PackageError("package: " + what);
}

// Runs a program (no shell) with stdout into `out_path` when given; throws
// unless it exits 0.
void RunTool(const std::vector<std::string> &argv, const std::string &out_path = {})
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens and truncates `out_path` as its standard output, so the parent holds no
    // descriptor to it.
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting
    // errno.
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    // Without SA_RESTART a noted signal makes waitpid fail with EINTR. With no signal noted, the
    // loop just waits again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            Fail("waitpid: " + std::string(std::strerror(errno)));
        if (InterruptSignal()) {
            // Cut short: the program goes first, then its files.
            kill(pid, SIGTERM);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ThrowIfInterrupted();
        }
    }
    // The raw wait status is shown, so an exit code of 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(argv[0] + " failed (status " + std::to_string(status) + ")");
}

// Deterministic bytes that no compressor shrinks (xorshift64*), eight from
// each step of the state: pieces of a multiple of eight bytes continue one
// another.
void NoiseInto(char *out, std::uint64_t size, std::uint64_t &state)
{
    // Each xorshift64* step yields eight bytes, lowest first. A size that is not a multiple of
    // eight uses only the low bytes of its last value but still advances the state. With size 10,
    // for example, two steps run and bytes 8 and 9 come from the second value.
    for (std::uint64_t i = 0; i < size; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t v = state * 2685821657736338717ULL;
        for (std::uint64_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<char>((v >> (8 * j)) & 0xFF);
    }
}

std::string Noise(std::uint64_t size, std::uint64_t &state)
{
    std::string out(size, '\0');
    NoiseInto(out.data(), size, state);
    return out;
}

// Large files are made and read in pieces of this size, so that memory
// stays flat and an interruption is seen between two of them.
constexpr std::uint64_t kPiece = 1 << 20;
// The check holds because WriteNoise hands NoiseInto pieces of kPiece bytes; only a final shorter
// piece may end mid-step.
static_assert(kPiece % 8 == 0, "noise pieces continue one another");

void SetMode(const fs::path &path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0)
        Fail("chmod " + path.string() + ": " + std::strerror(errno));
}

void WriteFile(const fs::path &path, const std::string &content, mode_t mode)
{
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes the stream before the chmod. The mode is set explicitly because
        // the created file's mode depends on the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            Fail("cannot write " + path.string());
    }
    SetMode(path, mode);
}

// A file of `size` bytes of noise, written piece by piece.
void WriteNoise(const fs::path &path, std::uint64_t size, std::uint64_t &state)
{
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string piece;
        // The interruption check comes before each piece, and a failed write stops the loop; the
        // flush below reports it. A size of 0 leaves an empty file.
        for (std::uint64_t done = 0; out && done < size; done += piece.size()) {
            ThrowIfInterrupted();
            piece.resize(std::min(kPiece, size - done));
            NoiseInto(piece.data(), piece.size(), state);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        if (!out.flush())
            Fail("cannot write " + path.string());
    }
    SetMode(path, 0644);
}

// A host file copied in pieces.
void CopyHostFile(const std::string &from, const fs::path &path, mode_t mode)
{
    fs::create_directories(path.parent_path());
    {
        // The source is read to its end rather than by a known size, so a pipe handed over by the
        // shell copies like a file.
        const vlibc::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in)
            Fail("cannot read " + from + ": " + std::strerror(errno));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string piece(kPiece, '\0');
        for (ssize_t n; out;) {
            ThrowIfInterrupted();
            n = ::read(in.get(), piece.data(), piece.size());
            // A read cut by a signal is retried, but only after the next interruption check.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                Fail("cannot read " + from + ": " + std::strerror(errno));
            if (n == 0)
                break;
            out.write(piece.data(), n);
        }
        if (!out.flush())
            Fail("cannot write " + path.string());
    }
    SetMode(path, mode);
}

std::uint64_t SumSizes(const std::map<std::string, std::uint64_t> &files)
{
    std::uint64_t total = 0;
    for (const auto &[name, size] : files)
        total += size;
    return total;
}

// A relative name that stays inside the package directory.
bool SafeName(const std::string &name)
{
    // Any ".." component is refused, even one that stays inside (such as "a/../b"); "./x" passes.
    if (name.empty() || name.front() == '/')
        return false;
    for (const auto &part : fs::path(name))
        if (part == "..")
            return false;
    return true;
}

// Writes the archive's files into a staging directory, tars them
// reproducibly and compresses the tar with xz into `out`. Returns the tar's
// size in bytes (what the device gets back with "xz -cd").
std::uint64_t MakeArchive(const ArchiveSpec &spec, const fs::path &out, const fs::path &work,
                          std::uint64_t &state)
{
    // The staging names come from the archive's file name, such as "hda1.tgz.stage" and
    // "hda1.tgz.tar", so archives can share one work directory.
    const fs::path stage = work / (out.filename().string() + ".stage");
    const fs::path tar = work / (out.filename().string() + ".tar");
    fs::create_directories(stage);
    // Every member is noise drawn from the shared state, so the bytes depend on the order in which
    // the files are written.
    for (const auto &[name, size] : spec.files)
        WriteNoise(stage / name, size, state);
    // A sorted member order, a zero mtime and numeric owner 0 make the same files give the same
    // tar.
    RunTool({"tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
             "-C", stage.string(), "-cf", tar.string(), "."});
    // Each step's input goes once it is used: the work space holds at most
    // two copies of a large archive.
    fs::remove_all(stage);
    // Taken before compression: this is the extract size that VERSION reports.
    const std::uint64_t tar_size = fs::file_size(tar);
    // The fastest preset: noise does not compress at any level.
    RunTool({"xz", "-z", "-c", "-T1", "-0", tar.string()}, out.string());
    fs::remove(tar);
    return tar_size;
}

std::int64_t Kib(std::uint64_t bytes)
{
    // Truncates: 1023 bytes give 0 KiB and 2047 give 1.
    return static_cast<std::int64_t>(bytes / 1024);
}

constexpr char kChecksumListName[] = "checksum.varn";

// The list line of a file, its window a third into it (as ChecksumList
// has it), read piece by piece.
std::string FileChecksumLine(const fs::path &path, const std::string &name)
{
    std::ifstream in(path, std::ios::binary);
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    // An empty file has no window, so offset 0 is used.
    const std::int64_t window = size == 0 ? 0 : SampleWindow(size, size / 3);
    std::uint32_t crc = 0;
    std::string piece(kPiece, '\0'), from_window;
    std::int64_t at = 0;
    // The CRC covers every byte piece by piece, and the sample bytes are gathered from the window
    // offset in whichever piece reaches it.
    while (in) {
        ThrowIfInterrupted();
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto n = static_cast<std::int64_t>(in.gcount());
        crc = PosixCksumUpdate(crc, reinterpret_cast<const unsigned char *>(piece.data()), static_cast<std::size_t>(n));
        if (from_window.size() < 4 && window < at + n) {
            const std::int64_t from = std::max(window, at);
            from_window.append(piece.data() + (from - at), static_cast<std::size_t>(std::min<std::int64_t>(4, at + n - from)));
        }
        at += n;
    }
    // Ending at end of file with exactly file_size bytes read is the only success; a read error or
    // a file that changed size fails.
    if (!in.eof() || at != size)
        Fail("cannot read " + path.string());
    return ChecksumLineOf(name, PosixCksumFinish(crc, static_cast<std::uint64_t>(size)), size,
                          SampleOf(size, window, from_window));
}

// The list of every regular file of the package (relative names, sorted)
// but the list itself and the unlisted ones.
std::string PackageChecksumList(const fs::path &dir, const std::vector<std::string> &unlisted)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        // is_regular_file follows links, so the explicit check keeps symbolic links to files out
        // of the list.
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        const std::string rel = fs::relative(entry.path(), dir).string();
        if (rel == kChecksumListName || std::find(unlisted.begin(), unlisted.end(), rel) != unlisted.end())
            continue;
        names.push_back(rel);
    }
    // Sorting makes the list independent of the directory iteration order.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string &name : names)
        list += FileChecksumLine(dir / name, name);
    return list;
}

// The texts file of a language, relative to the package.
std::string TextsName(const std::string &language)
{
    return "texts/" + language + "/strings";
}

// Every name the package would get, checked before a byte is written.
void CheckNames(const PackageSpec &spec)
{
    for (const ArchiveSpec *archive : {&spec.hda1, &spec.indexdb, &spec.varnhdpack_img})
        for (const auto &[name, size] : archive->files)
            if (archive->present && !SafeName(name))
                Fail("bad archive member name: " + name);
    if (spec.packages)
        for (const auto &[name, size] : *spec.packages)
            if (!SafeName(name))
                Fail("bad package file name: " + name);
    for (const auto &[language, texts] : spec.texts) {
        // A language must be one path component; TextsName still refuses "..".
        if (language.empty() || language.find('/') != std::string::npos || !SafeName(TextsName(language)))
            Fail("bad text language: " + language);
        // Called only to validate; bad texts fail here before anything is written, and the text is
        // built again when written.
        StringsText(texts);
    }
    for (const auto &[name, file] : spec.extra_files)
        if (!SafeName(name))
            Fail("bad extra file name: " + name);
}

}  // namespace

void SetSystemArchiveSize(PackageSpec &spec, std::uint64_t bytes)
{
    spec.hda1.present = true;
    // Replaces every hda1 member with a single system image of `bytes`.
    spec.hda1.files = {{"hda1/system.img", bytes}};
}

PackageSpec SamplePackageSpec(std::string unique)
{
    PackageSpec spec;
    spec.unique = std::move(unique);
    return spec;
}

std::string VersionText(const PackageSpec &spec, const PackageInfo &sizes,
                        std::map<std::string, std::string> *keys_out)
{
    std::vector<std::pair<std::string, std::string>> keys = {
        {"unique", spec.unique},
        {"majorversion", std::to_string(spec.majorversion)},
        {"minorversion", std::to_string(spec.minorversion)},
        {"productversion", spec.productversion},
        {"buildphase", spec.buildphase},
        {"buildnumber", std::to_string(spec.buildnumber)},
        {"smallfixnumber", "0"},
        {"builddate", "2020/01/01"},
        {"buildtime", "00:00:00"},
        {"extractsize", std::to_string(sizes.extractsize_kib)},
        {"packageextractsize", std::to_string(sizes.packageextractsize_kib)},
        {"indexdbextractsize", std::to_string(sizes.indexdbextractsize_kib)},
        {"varnhdpackimgextractsize", std::to_string(sizes.varnhdpackimgextractsize_kib)},
    };
    // An override keeps its key's position, or is appended when new; empty keys are ignored. With
    // version_set {buildnumber=7, extra=x} and version_unset {builddate}, buildnumber changes in
    // place, builddate disappears and extra comes last.
    for (const auto &[k, v] : spec.version_set) {
        if (k.empty())
            continue;
        bool replaced = false;
        for (auto &kv : keys) {
            if (kv.first == k) {
                kv.second = v;
                replaced = true;
            }
        }
        if (!replaced)
            keys.emplace_back(k, v);
    }
    std::ostringstream text;
    std::map<std::string, std::string> written;
    for (const auto &[k, v] : keys) {
        bool dropped = false;
        // Unsetting drops a key whether it is a default or came from version_set.
        for (const auto &u : spec.version_unset)
            dropped = dropped || u == k;
        if (dropped)
            continue;
        text << k << "=\"" << v << "\"\n";
        written[k] = v;
    }
    if (keys_out)
        *keys_out = std::move(written);
    return text.str();
}

std::string StringsText(const std::map<std::string, std::string> &texts)
{
    std::string out;
    for (const auto &[key, value] : texts) {
        // Keys may hold neither '=' nor a newline, and values no newline, so each pair stays on
        // one line.
        if (key.empty() || key.find_first_of("=\n") != std::string::npos || value.find('\n') != std::string::npos)
            Fail("bad text: " + key);
        out += key + "=\"" + value + "\"\n";
    }
    return out;
}

PackageInfo BuildPackage(const PackageSpec &spec, const std::string &dir_text)
{
    // Every name first: a refused package writes nothing.
    CheckNames(spec);

    const fs::path dir = dir_text;
    std::error_code ec;
    // An error leaves a status that does not exist; create_directories below then reports the real
    // cause.
    const auto status = fs::status(dir, ec);
    if (fs::exists(status) && !fs::is_directory(status))
        Fail(dir_text + " is not a directory");
    // The first directory on the way to `dir` that the build makes.
    fs::path first_made;
    // Walks up from the absolute path to the topmost missing directory: for /tmp/a/b with only
    // /tmp present, first_made is /tmp/a. symlink_status makes a dangling link count as existing,
    // so it is never removed.
    for (fs::path p = fs::absolute(dir).lexically_normal(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found)
            break;
        first_made = p;
    }
    fs::create_directories(dir, ec);
    if (ec)
        Fail("cannot create " + dir_text + ": " + ec.message());
    // The directory must be empty so that Undo can remove everything in it without touching what
    // was there.
    if (!fs::is_empty(dir))
        Fail(dir_text + " is not empty");
    // A build that fails (or is interrupted) takes back what it made: the
    // directories it created, or what it put into the empty one it found.
    struct Undo {
        fs::path dir, first_made;
        bool done = false;
        ~Undo()
        {
            if (done)
                return;
            std::error_code e;
            // Removal errors are ignored: a failed cleanup must not throw from a destructor during
            // unwinding.
            if (!first_made.empty()) {
                fs::remove_all(first_made, e);
                return;
            }
            std::vector<fs::path> made;
            for (const auto &entry : fs::directory_iterator(dir, e))
                made.push_back(entry.path());
            for (const fs::path &p : made)
                fs::remove_all(p, e);
        }
    } undo{dir, first_made};

    const HostTempDir work_dir("varn-package-work");
    const fs::path work = work_dir.path();

    // All noise comes from this one state in a fixed order, so the same spec and seed give the
    // same package bytes.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ spec.seed;
    PackageInfo info;
    info.dir = dir_text;

    if (spec.hda1.present) {
        const std::uint64_t tar = MakeArchive(spec.hda1, dir / "hda1.tgz", work, state);
        info.extractsize_kib = Kib(tar);
        if (spec.hda1_corrupt)
            WriteFile(dir / "hda1.tgz", "this is not xz data\n" + Noise(4096, state), 0644);
    }
    if (spec.packages) {
        fs::create_directories(dir / "packages");
        for (const auto &[name, size] : *spec.packages)
            WriteNoise(dir / "packages" / name, size, state);
        // The packages are plain files, so their extract size is the sum of their sizes.
        info.packageextractsize_kib = Kib(SumSizes(*spec.packages));
    }
    if (spec.indexdb.present)
        info.indexdbextractsize_kib = Kib(MakeArchive(spec.indexdb, dir / "indexdb.txz", work, state));
    if (spec.varnhdpack_img.present)
        info.varnhdpackimgextractsize_kib =
            Kib(MakeArchive(spec.varnhdpack_img, dir / "varnhdpack_img.txz", work, state));

    if (spec.version_present)
        WriteFile(dir / "VERSION", VersionText(spec, info, &info.version), spec.version_mode);
    if (spec.noflashupdate)
        WriteFile(dir / "noflashupdate", "", 0644);
    if (spec.manutil)
        WriteFile(dir / "updater_manutil", *spec.manutil, 0755);
    if (spec.uboot_do_upd)
        WriteFile(dir / "uboot_do_upd.sh", *spec.uboot_do_upd, 0755);
    for (const auto &[language, texts] : spec.texts)
        WriteFile(dir / TextsName(language), StringsText(texts), 0644);
    // Extra files come after the built-in ones and can replace any of them by name.
    for (const auto &[name, file] : spec.extra_files) {
        if (file.host_file)
            CopyHostFile(*file.host_file, dir / name, file.mode);
        else
            WriteFile(dir / name, file.content, file.mode);
    }
    // Written last so it covers every other file, unless extra_files supplies its own list.
    if (spec.checksum_list && !spec.extra_files.count(kChecksumListName))
        WriteFile(dir / kChecksumListName, PackageChecksumList(dir, spec.checksum_unlisted), 0644);
    // Set only once every step has succeeded, which keeps the package when Undo runs.
    undo.done = true;
    return info;
}

}  // namespace sim
