// What a device is built of: model presets and key overrides, /initrd,
// volumes, /proc, /dev, /usr with flavours, and the files a test places.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_test.h"

namespace {

class DeviceBuild : public sim::test::DeviceTest {};

// The value of KEY in key=value text, without quotes; "<none>" if absent.
std::string KeyOf(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with a start position of 0 can only match at the beginning, so a line counts only
        // when it starts with KEY followed by '='; because the '=' is part of the search, the key
        // "unique" does not match a line "uniquex=1".
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string v = line.substr(key.size() + 1);
        // Only one pair of quotes is removed, and only when both ends are quotes: unique="x" gives
        // x, while a value made of a single '"' is returned as it is.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        // The first line with the key wins, so any later duplicates are ignored.
        return v;
    }
    // The marker keeps an absent key apart from an empty value: a line "key=" gives "".
    return "<none>";
}

TEST_F(DeviceBuild, ModelPresetsGiveTheirFiles)
{
    // Each case pairs a model with its expected support_emmc_boot value and the exact text of
    // varn_dyn_module, including its newline.
    struct Case {
        sim::Model model;
        const char *emmc;
        const char *dyn_module;
    };
    const Case cases[] = {
        {sim::Model::Flash, "no", "0\n"},
        {sim::Model::Emmc, "yes", "0\n"},
        {sim::Model::Usb, "no", "1\n"},
    };
    // The unique values are collected across the loop so that the models can be compared with each
    // other afterwards.
    std::vector<std::string> uniques;
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::ModelName(c.model));
        sim::DeviceOptions opts;
        opts.model = c.model;
        sim::Device dev(opts);
        const std::string info = dev.ReadFile("/etc.defaults/varninfo.conf");
        EXPECT_EQ(KeyOf(info, "os_name"), "KXO");
        EXPECT_EQ(KeyOf(info, "support_emmc_boot"), c.emmc);
        // These keys only have to be present; their values differ per model and are not checked
        // here.
        for (const char *key : {"unique", "usbbox", "supportraid", "support_dual_head"})
            EXPECT_NE(KeyOf(info, key), "<none>") << key;
        uniques.push_back(KeyOf(info, "unique"));
        // The whole file must equal the model's preset, so building the device adds nothing to it.
        EXPECT_EQ(info, sim::PresetFile(c.model, "/etc.defaults/varninfo.conf"));

        const std::string version = dev.ReadFile("/etc.defaults/VERSION");
        EXPECT_EQ(KeyOf(version, "majorversion"), "6");
        EXPECT_EQ(KeyOf(version, "productversion"), "6.2");
        EXPECT_EQ(KeyOf(version, "buildnumber"), "7000");
        EXPECT_NE(KeyOf(version, "minorversion"), "<none>");
        EXPECT_NE(KeyOf(version, "buildphase"), "<none>");

        // Read inside, as the updater reads them.
        const sim::RunResult r =
            dev.Run({"cat", "/proc/sys/kernel/varn_dyn_module", "/proc/cmdline"});
        // cat prints both files with nothing between them, so the expected text is the module
        // value followed directly by the preset cmdline; for Usb that is "1\n" and then the
        // cmdline.
        EXPECT_EQ(r.stdout_text, c.dyn_module + sim::PresetFile(c.model, "/proc/cmdline"));
        EXPECT_NE(r.stdout_text.find("root="), std::string::npos);
    }
    // Only neighbours are compared (Flash with Emmc, and Emmc with Usb).
    EXPECT_NE(uniques[0], uniques[1]);
    EXPECT_NE(uniques[1], uniques[2]);
    EXPECT_EQ(sim::ModelFromName("emmc"), sim::Model::Emmc);
    // ModelFromName returns an optional, which is empty for a name that is not a model.
    EXPECT_FALSE(sim::ModelFromName("nand").has_value());
}

TEST_F(DeviceBuild, AnyKeyCanBeSetOrRemoved)
{
    sim::DeviceOptions opts;
    // The calls chain, and they apply in the order written: the Put of upd@te/VERSION comes before
    // its Set, so the Set edits the text just put, and the Set on a path with no file creates one.
    opts.Set("/etc.defaults/VERSION", "buildnumber", "7135")
        .Set("/etc.defaults/VERSION", "newkey", "a b")
        .Unset("/etc.defaults/VERSION", "buildphase")
        .Set("/etc.defaults/varninfo.conf", "support_dual_head", "yes")
        .Put("/volume1/upd@te/VERSION", "# package\nunique=\"x\"\nunique=\"dup\"\n")
        .Set("/volume1/upd@te/VERSION", "unique", "varn_other")
        .Set("/etc/brand-new.conf", "k", "v");
    sim::Device dev(opts);
    const std::string version = dev.ReadFile("/etc.defaults/VERSION");
    EXPECT_EQ(KeyOf(version, "buildnumber"), "7135");
    EXPECT_EQ(KeyOf(version, "newkey"), "a b");
    EXPECT_EQ(KeyOf(version, "buildphase"), "<none>");
    // Keys that no option touches keep their preset values.
    EXPECT_EQ(KeyOf(version, "majorversion"), "6");
    EXPECT_EQ(KeyOf(dev.ReadFile("/etc.defaults/varninfo.conf"), "support_dual_head"), "yes");
    // The first line of the key is replaced, later ones dropped, the rest kept.
    EXPECT_EQ(dev.ReadFile("/volume1/upd@te/VERSION"), "# package\nunique=\"varn_other\"\n");
    // Set writes its value in quotes, as key="v", even in a file it creates.
    EXPECT_EQ(dev.ReadFile("/etc/brand-new.conf"), "k=\"v\"\n");
}

TEST_F(DeviceBuild, PutReplacesAPresetFileAndCmdlineCanBeSet)
{
    sim::DeviceOptions opts;
    // Put replaces the preset file as a whole, so no other preset key remains.
    opts.Put("/etc.defaults/varninfo.conf", "unique=\"only\"\n");
    // SetProc takes paths relative to /proc.
    opts.SetProc("cmdline", "root=/dev/md0 skip_uboot_upd\n");
    opts.SetProc("sys/kernel/varn_dyn_module", "3\n");
    sim::Device dev(opts);
    EXPECT_EQ(dev.ReadFile("/etc.defaults/varninfo.conf"), "unique=\"only\"\n");
    EXPECT_EQ(dev.Run({"grep", "skip_uboot_upd", "/proc/cmdline"}).exit_status, 0);
    EXPECT_EQ(dev.ReadFile("/proc/sys/kernel/varn_dyn_module"), "3\n");
}

TEST_F(DeviceBuild, InitrdMarksTheNormalSystem)
{
    sim::DeviceOptions normal;
    sim::Device a(normal);
    EXPECT_TRUE(a.IsDir("/initrd"));
    // The directory is checked both from outside with IsDir and from inside with test -d.
    EXPECT_EQ(a.Run({"test", "-d", "/initrd"}).exit_status, 0);

    sim::DeviceOptions installer;
    installer.installer = true;
    sim::Device b(installer);
    EXPECT_FALSE(b.Exists("/initrd"));
    // test -e exits 1 when the path is absent; any other failure would give a different status.
    EXPECT_EQ(b.Run({"test", "-e", "/initrd"}).exit_status, 1);
}

TEST_F(DeviceBuild, VolumesAreSizeLimitedFileSystems)
{
    sim::DeviceOptions opts;
    // Sizes are in MiB: 8 here becomes the 8 << 20 bytes checked below.
    opts.AddVolume("/volume1", 8);
    opts.AddVolume("/volume2", 4);
    opts.Put("/volume2/marker", "on volume 2\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        struct statvfs v1{}, v2{};
        ASSERT_EQ(statvfs("/volume1", &v1), 0);
        ASSERT_EQ(statvfs("/volume2", &v2), 0);
        // Each product is widened to unsigned long long before multiplying, and the total block
        // count times the fragment size is the file system's size.
        EXPECT_EQ(static_cast<unsigned long long>(v1.f_blocks) * v1.f_frsize, 8ull << 20);
        EXPECT_EQ(static_cast<unsigned long long>(v2.f_blocks) * v2.f_frsize, 4ull << 20);
        // The room is real: writing past it fails with ENOSPC.
        const int fd = open("/volume2/big", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // A static 64 KiB zero-filled buffer keeps the block off the lambda's stack.
        static char block[1 << 16];
        ssize_t n = 0;
        long long written = 0;
        // The loop stops at the first write that returns 0 or -1, and that return value is kept in
        // n for the checks below.
        while ((n = write(fd, block, sizeof block)) > 0)
            written += n;
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, ENOSPC);
        // The marker file shares the 4 MiB, so the bytes written can be at most, and never more
        // than, the volume size.
        EXPECT_LE(written, 4ll << 20);
        close(fd);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // The marker was placed before the volume was filled and must survive the run.
    EXPECT_EQ(dev.ReadFile("/volume2/marker"), "on volume 2\n");
    const std::string mounts = dev.Run({"cat", "/proc/mounts"}).stdout_text;
    // /proc/mounts lines read "source mountpoint type ...", so the surrounding spaces pin both the
    // mount point and tmpfs as its type.
    EXPECT_NE(mounts.find(" /volume1 tmpfs "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /volume2 tmpfs "), std::string::npos) << mounts;
}

TEST_F(DeviceBuild, ProcIsRealWhereTheDeviceHasNothingOfItsOwn)
{
    sim::DeviceOptions opts;
    opts.LinkProc("mtd", "/volume1/served-mtd");
    opts.Put("/volume1/served-mtd", "dev:    size   erasesize  name\n");
    sim::Device dev(opts);
    // The process's own entries, by /proc/self and by number, mounts, and
    // kernel settings beside the device's own file.
    const sim::RunResult r = dev.Run(
        {"sh", "-c",
         "head -c 1 /proc/self/maps >/dev/null && test -d /proc/$$/task && "
         "grep -q ' /volume1 ' /proc/mounts && cat /proc/sys/kernel/ostype && cat /proc/mtd"});
    // ostype comes from the host kernel, giving "Linux", and /proc/mtd is the device file linked
    // with LinkProc; every test in the && chain must pass for either to print.
    EXPECT_EQ(r.stdout_text, "Linux\ndev:    size   erasesize  name\n") << sim::test::Dump(r);
    EXPECT_EQ(r.exit_status, 0);
    // The host's kernel settings cannot be changed from inside.
    const sim::RunResult w =
        dev.Run({"sh", "-c", "echo 1 > /proc/sys/kernel/ostype"});
    EXPECT_NE(w.exit_status, 0);
    // Processes started later have their /proc/<pid> too.
    const sim::RunResult later = dev.Run(
        {"sh", "-c", "i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done; "
                     "sh -c 'test -r /proc/$$/status && echo ok'"});
    // The 300 runs of /bin/true move the pid counter on, and $$ inside the single quotes is the
    // inner shell's own pid, so the test reads the status of a process started well after the run
    // began.
    EXPECT_EQ(later.stdout_text, "ok\n") << sim::test::Dump(later);
}

TEST_F(DeviceBuild, DevHasTheUsualNodes)
{
    sim::Device dev;
    const sim::RunResult r = dev.Run(
        {"sh", "-c",
         "echo x > /dev/null && head -c 4 /dev/zero | od -An -tx1 && "
         "head -c 16 /dev/urandom | wc -c && "
         "(echo x > /dev/full) 2>/dev/null; echo full:$? && test -S /dev/log && "
         "readlink /dev/fd"});
    // With && chaining, output stops at the first failing step: od prints four zero bytes, wc
    // counts 16, writing /dev/full fails so "full:1" shows, /dev/log must be a socket, and /dev/fd
    // links to /proc/self/fd.
    EXPECT_EQ(r.stdout_text, " 00 00 00 00\n16\nfull:1\n/proc/self/fd\n") << sim::test::Dump(r);
}

TEST_F(DeviceBuild, FilesDirectoriesAndLinksArePlacedAnywhere)
{
    // The process id in the name keeps parallel test processes from sharing the file.
    const std::string host_file = "/tmp/varn-sim-put-" + std::to_string(getpid());
    {
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // runs.
        std::ofstream(host_file) << "from the host\n";
        chmod(host_file.c_str(), 0750);
    }
    sim::DeviceOptions opts;
    // The script's relative link target resolves from /volume1, and the two Puts of
    // /etc.defaults/later leave the second text in place.
    opts.Put("/volume1/upd@te/script.sh", "#!/bin/sh\necho run\n", 0755)
        .Put("/tmp/.dualhead", "", 0600)
        .Put("/var/log/old.log", "old\n")
        .Put("/run/in-run", "r\n")
        .MakeDir("/var/packages/app/target", 0700)
        .Put("/var/packages/app/enabled", "")
        .Symlink("/volume1/link", "upd@te/script.sh")
        .Put("/dev/extra", "dev file\n")
        .PutHostFile("/volume1/host.txt", host_file)
        .PutHostFile("/volume1/host-0644.txt", host_file, 0644)
        .Put("/etc.defaults/later", "first\n")
        .Put("/etc.defaults/later", "second\n");
    sim::Device dev(opts);
    // The host file goes before any read, so the content and mode checked below are the device's
    // own copy.
    std::remove(host_file.c_str());

    // Masking with 07777 drops the file type bits, and value_or(0) makes a missing path compare as
    // mode 0.
    EXPECT_EQ(dev.Mode("/volume1/upd@te/script.sh").value_or(0) & 07777, 0755u);
    EXPECT_EQ(dev.Run({"/volume1/link"}).stdout_text, "run\n");
    EXPECT_EQ(dev.Mode("/tmp/.dualhead").value_or(0) & 07777, 0600u);
    EXPECT_EQ(dev.ReadFile("/var/log/old.log"), "old\n");
    EXPECT_EQ(dev.ReadFile("/var/run/in-run"), "r\n");  // /var/run is /run
    EXPECT_EQ(dev.Mode("/var/packages/app/target").value_or(0) & 07777, 0700u);
    EXPECT_TRUE(dev.Exists("/var/packages/app/enabled"));
    // Mode reports the link itself, not its target.
    EXPECT_TRUE(S_ISLNK(dev.Mode("/volume1/link").value_or(0)));
    EXPECT_EQ(dev.ReadFile("/dev/extra"), "dev file\n");
    EXPECT_EQ(dev.ReadFile("/volume1/host.txt"), "from the host\n");
    // Without a mode, PutHostFile keeps the host file's 0750; the next file shows that an explicit
    // mode overrides it.
    EXPECT_EQ(dev.Mode("/volume1/host.txt").value_or(0) & 07777, 0750u);
    EXPECT_EQ(dev.Mode("/volume1/host-0644.txt").value_or(0) & 07777, 0644u);
    EXPECT_EQ(dev.ReadFile("/etc.defaults/later"), "second\n");
}

TEST_F(DeviceBuild, BadOptionsAreRefusedWithTheReason)
{
    sim::DeviceOptions rel;
    // A relative path, and a path with a ".." component, are refused when Put is called rather
    // than when the device is built.
    EXPECT_THROW(rel.Put("relative/path", "x"), sim::Error);
    EXPECT_THROW(rel.Put("/a/../b", "x"), sim::Error);

    sim::DeviceOptions missing;
    // The host path is not checked here; the failure comes from the Device constructor.
    missing.PutHostFile("/volume1/x", "/nonexistent/host/file");
    try {
        sim::Device dev(missing);
        ADD_FAILURE() << "built a device with a missing host file";
    } catch (const sim::Error &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/host/file"), std::string::npos)
            << e.what();
    }
}

TEST_F(DeviceBuild, UsrIsTheHostsReadOnlyWithFlavoursOverIt)
{
    sim::DeviceOptions opts;
    // Flavour paths are relative to /usr.
    opts.AddUsrFlavour("bin/varn-flavour-probe", "#!/bin/sh\necho flavour \"$@\"\n");
    opts.AddUsrFlavour("bin/cat", "#!/bin/sh\necho not the host cat\n");
    sim::Device dev(opts);
    // The probe is found through PATH, whose default includes /usr/bin.
    EXPECT_EQ(dev.Run({"varn-flavour-probe", "-o", "3"}).stdout_text, "flavour -o 3\n");
    // The flavour shadows the host's /usr/bin/cat.
    EXPECT_EQ(dev.Run({"/usr/bin/cat", "/etc/hostname"}).stdout_text, "not the host cat\n");
    // access runs in the test process on the host, so it sees the host's /usr, which must not have
    // received the flavour.
    EXPECT_NE(access("/usr/bin/varn-flavour-probe", F_OK), 0) << "the host's /usr changed";
    // /bin, /sbin and /lib* as on the host; /usr cannot be written.
    const sim::RunResult r = dev.Run(
        {"sh", "-c", "test -x /bin/sh && test -x /sbin/mkfs.ext4 -o -x /usr/sbin/mkfs.ext4 && "
                     "touch /usr/x 2>/dev/null; echo $?"});
    // echo prints the status of the last command run in the chain, and 1 is the failure expected
    // from touch.
    EXPECT_EQ(r.stdout_text, "1\n") << sim::test::Dump(r);
}

TEST_F(DeviceBuild, TmpRunAndVarAreWritableFileSystemsOfTheirOwn)
{
    sim::Device dev;
    const sim::RunResult r = dev.Run(
        {"sh", "-c", "for d in /tmp /run /var; do grep -q \" $d tmpfs \" /proc/mounts || echo $d; "
                     "done; test -d /var/log && stat -c %a /tmp && touch /tmp/a /run/b /var/log/c"});
    // The loop prints a directory only when it is not a tmpfs mount, so any name before 1777 is a
    // missing mount; 1777 is the mode of /tmp, world-writable with the sticky bit.
    EXPECT_EQ(r.stdout_text, "1777\n") << sim::test::Dump(r);
    EXPECT_TRUE(r.ok());
}

}  // namespace
