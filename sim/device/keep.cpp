// Keeping a device's root on the host after its run (Device::KeepTo).
//
// The target is a directory that a person or a script named, on their own
// machine: only a new or an empty directory is taken, every entry is created
// new inside it (never over an existing file, never through a link), and
// what could not be copied is reported.
#include "device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device_init.h"
#include "sim_util.h"

namespace sim {

using detail::ThrowErrno;
using detail::UniqueFd;

namespace {

namespace fs = std::filesystem;

std::string Why(const std::string &what, int err = errno)
{
    return what + ": " + std::strerror(err);
}

// Copies the open source into a new file `name` of the directory.
void CopyInto(int dir_fd, const std::string &name, int src_fd, mode_t mode)
{
    UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        throw Error(Why("cannot create"));
    bool read_failed = false;
    if (!detail::CopyAll(src_fd, out.get(), &read_failed, detail::Interrupted))
        throw Error(Why(read_failed ? "cannot read" : "cannot write"));
    if (::fchmod(out.get(), mode) != 0)
        throw Error(Why("cannot set the mode"));
}

// Opens the target for keeping: created when missing (its parent must
// exist), else it must be an empty directory and no link.
UniqueFd OpenKeepTarget(const std::string &host_dir)
{
    if (host_dir.empty())
        throw Error("no directory to keep the device root in");
    if (::mkdir(host_dir.c_str(), 0755) != 0 && errno != EEXIST)
        ThrowErrno("cannot create " + host_dir);
    UniqueFd dir(::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        struct stat st {};
        if (::lstat(host_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            throw Error(host_dir + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory") +
                        "; the device root is kept only in a new or empty directory");
        ThrowErrno("cannot open " + host_dir);
    }
    DIR *d = ::fdopendir(::dup(dir.get()));
    if (!d)
        ThrowErrno("cannot list " + host_dir);
    bool empty = true;
    while (const dirent *e = ::readdir(d))
        empty = empty && (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0);
    ::closedir(d);
    if (!empty)
        throw Error(host_dir + " is not empty; the device root is kept only in a new or empty directory");
    return dir;
}

// Collects what could not be kept; the copy goes on with the rest.
class Problems {
public:
    void Add(const std::string &rel, const std::string &why)
    {
        if (list_.empty())
            first_ = rel + ": " + why;
        list_.push_back(rel);
    }
    void ThrowIfAny(const std::string &host_dir) const
    {
        if (list_.empty())
            return;
        throw Error("cannot keep " + std::to_string(list_.size()) + " entr" + (list_.size() == 1 ? "y" : "ies") +
                    " of the device root in " + host_dir + " (first: " + first_ + ")");
    }

private:
    std::vector<std::string> list_;
    std::string first_;
};

// A new directory `name` in dir_fd, opened; throws on failure.
UniqueFd MakeDirIn(int dir_fd, const std::string &name, mode_t mode)
{
    if (::mkdirat(dir_fd, name.c_str(), 0700) != 0)
        throw Error(Why("cannot create"));
    UniqueFd d(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d)
        throw Error(Why("cannot open"));
    if (::fchmod(d.get(), mode) != 0)
        throw Error(Why("cannot set the mode"));
    return d;
}

}  // namespace

std::string Device::KeepTo(const std::string &host_dir)
{
    DrainSyslog();
    const UniqueFd target = OpenKeepTarget(host_dir);
    const fs::path src = HostPath("/");
    Problems problems;
    // A large root takes a while: the interrupt check is asked between
    // entries and between the pieces of a file.
    auto stop_if_interrupted = [&host_dir] {
        if (detail::Interrupted())
            throw Error("keeping the device root in " + host_dir + " was interrupted");
    };

    // The host's /usr and the real procfs are not the device's; device
    // nodes, sockets and pipes cannot be kept.
    auto skipped = [](const std::string &rel) {
        return rel == "usr" || rel == std::string(detail::kRealProc).substr(1) ||
               rel == std::string(kKernelMount).substr(1);
    };
    // dirs[d]: the kept directory that entries of depth d go into.
    std::vector<UniqueFd> dirs;
    dirs.emplace_back(::dup(target.get()));
    std::error_code ec;
    fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
    if (ec)
        throw Error("cannot read the device root " + src.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            throw Error("cannot walk the device root: " + ec.message());
        stop_if_interrupted();
        // Lexically: the source runs through /proc/<pid>/root, which must
        // not be resolved from the host.
        const fs::path rel = it->path().lexically_relative(src);
        const size_t depth = static_cast<size_t>(it.depth());
        dirs.resize(depth + 1);
        if (skipped(rel.string())) {
            it.disable_recursion_pending();
            continue;
        }
        // The links of /proc/<pid> say nothing once the device is gone.
        if (rel.parent_path() == "proc" && !rel.filename().empty() &&
            std::isdigit(static_cast<unsigned char>(rel.filename().string()[0])))
            continue;
        const std::string name = rel.filename().string();
        const int parent = dirs[depth].get();
        try {
            if (parent < 0)
                throw Error("its directory could not be kept");
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0)
                throw Error(Why("cannot read"));
            if (S_ISLNK(st.st_mode)) {
                std::error_code lec;
                const fs::path to = fs::read_symlink(it->path(), lec);
                if (lec)
                    throw Error("cannot read the link: " + lec.message());
                if (::symlinkat(to.c_str(), parent, name.c_str()) != 0)
                    throw Error(Why("cannot create"));
            } else if (S_ISDIR(st.st_mode)) {
                dirs.push_back(UniqueFd());
                dirs.back() = MakeDirIn(parent, name, st.st_mode & 07777);
            } else if (S_ISREG(st.st_mode)) {
                UniqueFd in(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!in)
                    throw Error(Why("cannot open"));
                CopyInto(parent, name, in.get(), st.st_mode & 07777);
            }
        } catch (const Error &e) {
            problems.Add(rel.string(), e.what());
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                it.disable_recursion_pending();
            }
            ec.clear();
        }
    }

    // The simulator's own files beside the root's: the kernel server's
    // flash image and journal, and the syslog of the device's life.
    UniqueFd own(::openat(target.get(), ".varnsim", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own) {
        try {
            own = MakeDirIn(target.get(), ".varnsim", 0755);
        } catch (const Error &e) {
            problems.Add(".varnsim", e.what());
        }
    }
    if (own) {
        auto keep_file = [&](const std::string &from, const std::string &name) {
            try {
                UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
                if (!in)
                    throw Error(Why("cannot open " + from));
                CopyInto(own.get(), name, in.get(), 0644);
            } catch (const Error &e) {
                problems.Add(".varnsim/" + name, e.what());
            }
        };
        if (!kernel_files_.image.empty()) {
            keep_file(kernel_files_.image, "flash.img");
            keep_file(kernel_files_.journal, "kernel-journal.jsonl");
        }
        std::string log;
        for (const SyslogLine &l : syslog_)
            log += "<" + std::to_string(l.priority) + "> " + l.ident + ": " + l.text + "\n";
        UniqueFd out(::openat(own.get(), "syslog.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out || !detail::WriteAll(out.get(), log))
            problems.Add(".varnsim/syslog.txt", Why("cannot write"));
    }
    stop_if_interrupted();
    problems.ThrowIfAny(host_dir);
    return host_dir;
}

std::string Device::KeepToNewDir(std::string_view label)
{
    const char *base = std::getenv("VARN_SIM_KEEP_DIR");
    std::string dir = base && *base ? base : "/tmp";
    std::string name;
    for (char c : label)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    std::filesystem::create_directories(dir);
    std::string tmpl = dir + "/varn-sim-" + (name.empty() ? "device" : name) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        ThrowErrno("cannot create a directory under " + dir);
    return KeepTo(tmpl);
}

}  // namespace sim
