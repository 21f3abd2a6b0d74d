// The host paths a devsim user names (see host_paths.h).
#include "host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "args.h"
#include "device/device.h"
#include "device/sim_util.h"
#include "vlibc_cxx.h"

namespace devsim {

namespace {

namespace fs = std::filesystem;

using Fd = vlibc::UniqueFd;

// The directory a new entry `path` would be made in.
std::string ParentOf(const std::string &path)
{
    // A bare name has an empty parent path and maps to "." (the current directory); "out/run.json"
    // gives "out" and "/x" gives "/".
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// stat follows links, so a link to a directory counts as one here; any failure of stat, a missing
// path included, reads as not a directory.
bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads every entry and accepts only "." and ".."; on failure to open, or on any other entry,
// `why` gets the reason, and on success it is left as it was.
bool IsEmptyDirectory(const std::string &path, std::string *why)
{
    DIR *d = ::opendir(path.c_str());
    if (!d) {
        *why = std::strerror(errno);
        return false;
    }
    bool empty = true;
    while (const dirent *e = ::readdir(d))
        empty = empty && (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0);
    ::closedir(d);
    if (!empty)
        *why = "it is not empty";
    return empty;
}

}  // namespace

// lstat does not follow a link, so a link, even to an empty directory, is refused as the kind of
// file it is; a missing target only needs an existing parent, and nothing is made here.
void CheckKeepTarget(const std::string &dir)
{
    const std::string rule = "; the device root is kept only in a new or an empty directory";
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw UsageError("--keep " + dir + ": " + std::strerror(errno));
        if (!IsDirectory(ParentOf(dir)))
            throw UsageError("--keep " + dir + ": its directory " + ParentOf(dir) + " does not exist");
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw UsageError("--keep " + dir + ": it is " + sim::FileKind(st.st_mode) + rule);
    std::string why;
    if (!IsEmptyDirectory(dir, &why))
        throw UsageError("--keep " + dir + ": " + why + rule);
}

// "-" needs no check; as with --keep, lstat makes a link to a regular file count as a link and be
// refused.
void CheckJsonTarget(const std::string &path)
{
    if (path == "-")
        return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw UsageError("--json " + path + ": " + std::strerror(errno));
        if (!IsDirectory(ParentOf(path)))
            throw UsageError("--json " + path + ": its directory " + ParentOf(path) + " does not exist");
        return;
    }
    if (!S_ISREG(st.st_mode))
        throw UsageError("--json " + path + ": it is " + sim::FileKind(st.st_mode) +
                         "; the JSON goes only to a new or a regular file");
}

void WriteJsonTarget(const std::string &path, const std::string &text)
{
    if (path == "-") {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            throw sim::Error("cannot write the JSON to standard output");
        return;
    }
    // Not through a link, and never blocking on a pipe put there meanwhile.
    const Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    // The file is opened without O_TRUNC, so a FIFO or device that took the path after
    // CheckJsonTarget is refused below before anything changes it; O_NONBLOCK makes opening a FIFO
    // with no reader fail at once rather than wait.
    struct stat st {};
    if (!out || ::fstat(out.get(), &st) != 0)
        throw sim::Error("cannot write " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw sim::Error("cannot write " + path + ": it is " + sim::FileKind(st.st_mode));
    // Truncation comes only after the regular-file check; a new file gets mode 0644 less the
    // umask.
    if (::ftruncate(out.get(), 0) != 0)
        throw sim::Error("cannot write " + path + ": " + std::strerror(errno));
    if (!sim::detail::WriteAll(out.get(), text) || ::fsync(out.get()) != 0)
        throw sim::Error("cannot write " + path + ": " + std::strerror(errno));
}

// OpenHostSource gives its failure as a reason string; any reason becomes a UsageError that names
// the --put path.
sim::HostSource OpenPutSource(const std::string &path)
{
    sim::HostSource src;
    if (std::string why = sim::OpenHostSource(path, &src); !why.empty())
        throw UsageError("--put " + path + ": " + why);
    return src;
}

// The top directory is looked up with stat, so it may itself be a link to a directory; entries
// below are walked without following links, each link checked by lstat instead.
std::uint64_t CheckPackageDir(const std::string &dir)
{
    std::uint64_t bytes = 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw UsageError("--package " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw UsageError("--package " + dir + ": not a directory (give the unpacked package's directory)");
    const fs::path root = fs::path(dir).lexically_normal();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(root);
        const std::string file = "package file " + rel.string();
        if (::lstat(it->path().c_str(), &st) != 0)
            throw UsageError("--package " + dir + ": " + file + ": " + std::strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            // Kept as a link inside the device: it must lead to a file of
            // the package, not to something of the host's.
            const fs::path to = fs::read_symlink(it->path(), ec);
            // Leaving with `ec` set hands the read error to the check after the loop, which
            // reports it as a UsageError.
            if (ec)
                break;
            // The target is taken relative to the link's own directory: "a/b" -> "../c" gives "c",
            // inside the package; "a/b" -> "../../x" gives "../x", refused.
            const fs::path inside = (rel.parent_path() / to).lexically_normal();
            if (to.is_absolute() || inside.empty() || *inside.begin() == "..")
                throw UsageError("--package " + dir + ": " + file + " is a symbolic link out of the package (-> " +
                                 to.string() + ")");
        } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            throw UsageError("--package " + dir + ": " + file + " is " + sim::FileKind(st.st_mode) +
                             "; a package holds files, directories and links");
        } else if (S_ISREG(st.st_mode)) {
            // Only regular files count, so directories and links add nothing to the bytes
            // CheckPackageFits compares with the volume.
            bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    // Errors from the iterator's construction, from an increment or from read_symlink all end the
    // walk and land here.
    if (ec)
        throw UsageError("--package " + dir + ": " + ec.message());
    return bytes;
}

}  // namespace devsim
