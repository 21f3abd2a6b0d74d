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
//                               from NTH on) with ERRNO (name or number);
//                               OP: getinfo erase lock unlock write resize
//                               fis install_flag; NAME: the partition (for
//                               fis the name in the entry); none = any
//   corrupt OFFSET XOR TIMES NAME  reads of NAME that cover OFFSET (from the
//                               window's start) return that byte XORed with
//                               XOR; TIMES reads (0 = every read)
//   locked NAME                 the partition's erase blocks start locked
#ifndef SIMKERNEL_KERNEL_CONFIG_H
#define SIMKERNEL_KERNEL_CONFIG_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flash_layout.h"

namespace simkernel {

enum class FaultOp { GetInfo, Erase, Lock, Unlock, Write, Resize, Fis, InstallFlag };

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
};

struct ReadCorruption {
    std::string part;
    uint32_t offset = 0;
    uint8_t xor_mask = 0xFF;
    uint32_t times = 0;  // 0: every read
};

struct KernelConfig {
    std::string image;
    std::string journal;
    FlashLayout layout;
    int dyn_module = 0;
    int install_flag = 0;
    std::vector<Fault> faults;
    std::vector<ReadCorruption> corruptions;
    std::vector<std::string> locked;

    // A model's flash (PresetLayout) with its kernel settings:
    // varn_dyn_module 1 on USB boot models, else 0.
    static KernelConfig ForModel(FlashModel model, std::string image, std::string journal = {});

    std::string ToText() const;
    // Empty on success, else the first error with its line number.
    static std::string Parse(std::string_view text, KernelConfig *out);
    // Empty when the server can run it (valid layout, known partition names).
    std::string Validate() const;
};

}  // namespace simkernel

#endif
