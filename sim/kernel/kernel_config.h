// What one run of the device's kernel server serves: the flash image and its
// partitions, the kernel settings, the journal file and the test's fault plan.
//
// The server reads this as a small text file (one directive per line, '#'
// starts a comment); KernelConfig::ToText and KernelConfig::Parse convert.
//
//   image PATH                  flash image file (flash_size bytes)
//   journal PATH                JSON-lines event journal (appended)
//   flash_size N                bytes (decimal or 0x hex)
//   erase_size N
//   part START SIZE DATALEN NAME   one per /dev/mtdN, in device order
//   dyn_module N                starting value of /proc/sys/kernel/varn_dyn_module
//   install_flag N              starting install reference count
//   fail OP NTH COUNT ERRNO [NAME] fail requests OP number NTH .. NTH+COUNT-1
//                               (1-based, counted per partition; COUNT 0 =
//                               from NTH on) with ERRNO (name or number),
//                               changing nothing; OP: getinfo erase lock
//                               unlock read write resize fis install_flag
//                               msys_format msys_partition msys_layout
//                               bios_command bios_schedule bios_time;
//                               NAME: the partition (for fis the name in the
//                               entry; none for install_flag and bios_*);
//                               none = any
//   short NTH COUNT [NAME]      those write requests program and accept only
//                               the first half of their bytes
//   partial OP NTH COUNT ERRNO [NAME]  those write or erase requests change
//                               the first half of their range, then fail
//                               with ERRNO
//   corrupt OFFSET XOR TIMES NAME  reads of NAME that cover OFFSET (from the
//                               window's start) return that byte XORed with
//                               XOR; TIMES reads (0 = every read)
//   stuck OFFSET MASK NAME      the bits of MASK of the flash byte at OFFSET
//                               from NAME's start (as the device starts) no
//                               longer erase: every erase leaves them 0
//   locked NAME                 the partition's erase blocks start locked
//   bios 0|1                    /dev/varnbios is served (default 1)
//   bios_clock N                the controller's clock, seconds since 1970
//                               (UTC), standing still (0: the host's clock)
//   msys 0|1                    an MSys flash (eight partitions; the
//                               format, partition and layout requests)
//
// What a request is: one ioctl, or one read or write as the server receives
// it. FUSE hands a read or write call to the server as one request when its
// buffer spans at most 256 pages (any call of up to 1020 KiB); a larger one
// arrives as several, each counted. The updater's and dd's calls (at most
// 128 KiB) arrive whole. A read or write with nothing to transfer (at the
// end of the device) never reaches the flash and is not counted.
#ifndef SIMKERNEL_KERNEL_CONFIG_H
#define SIMKERNEL_KERNEL_CONFIG_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flash_layout.h"

namespace simkernel {

enum class FaultOp {
    GetInfo, Erase, Lock, Unlock, Read, Write, Resize, Fis, InstallFlag,
    // The MSys flash's layout requests (on /dev/mtd0).
    MsysFormat, MsysPartition, MsysLayout,
    // The board controller's requests (on /dev/varnbios; no partition).
    BiosCommand, BiosSchedule, BiosTime,
};
// Whether the request belongs to the board controller.
bool IsBiosOp(FaultOp op);

// What a chosen request does instead of its work.
enum class FaultKind {
    Fail,     // fails with err, nothing changed
    Short,    // write: accepts the first half of its bytes only
    Partial,  // write, erase: the first half of the range changed, then err
};

std::string_view FaultOpName(FaultOp op);
bool ParseFaultOp(std::string_view text, FaultOp *op);
// "EIO", "ENOSPC", ... or the number when the name is unknown.
std::string ErrnoName(int err);
// A name as ErrnoName gives it or a decimal number; 0 when unknown.
int ParseErrno(std::string_view text);

struct Fault {
    FaultOp op = FaultOp::Erase;
    std::string part;  // empty: any partition
    uint32_t nth = 1;
    uint32_t count = 1;  // 0: every request from nth on
    int err = EIO;
    FaultKind kind = FaultKind::Fail;
};

struct ReadCorruption {
    std::string part;
    uint32_t offset = 0;
    uint8_t xor_mask = 0xFF;
    uint32_t times = 0;  // 0: every read
};

// A flash byte whose bits of `mask` erase no longer sets back to 1.
struct StuckBits {
    std::string part;
    uint32_t offset = 0;  // from the partition's start as the device starts
    uint8_t mask = 0xFF;
};

struct KernelConfig {
    std::string image;
    std::string journal;
    FlashLayout layout;
    int dyn_module = 0;
    int install_flag = 0;
    std::vector<Fault> faults;
    std::vector<ReadCorruption> corruptions;
    std::vector<StuckBits> stuck;
    std::vector<std::string> locked;
    // The board controller's driver node /dev/varnbios.
    bool bios = true;
    // The controller's clock in seconds since 1970 (UTC), standing still
    // there; 0: the host's clock.
    int64_t bios_clock = 0;
    // An MSys flash: its layout is set at once by the format and partition
    // requests and read with the layout request (FlashModel::MSys).
    bool msys = false;

    // A model's flash (PresetLayout) with its kernel settings:
    // varn_dyn_module 1 on USB boot models, else 0; the MSys requests on
    // the MSys flash.
    static KernelConfig ForModel(FlashModel model, std::string image, std::string journal = {});

    std::string ToText() const;
    // Empty on success, else the first error with its line number.
    static std::string Parse(std::string_view text, KernelConfig *out);
    // Empty when the server can run it (valid layout, known partition names).
    std::string Validate() const;
};

}  // namespace simkernel

#endif
