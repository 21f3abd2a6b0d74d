// The flash faults in the words people and tests use (devsim --fail,
// sim::ApplyFlashFaults), and which of a plan's faults never fired.
//
//   mtd.PART.OP=[N[+COUNT]:]HOW   the partition's OP requests number N ..
//                                 N+COUNT-1 (N default 1, COUNT default 1,
//                                 0 = every one from N); OP: getinfo erase
//                                 lock unlock read write resize fis (for fis
//                                 PART is the name in the entry); PART "*":
//                                 any partition. HOW: an errno (name or
//                                 number): the request fails, nothing
//                                 changed; "short" (write): only the first
//                                 half of the bytes is programmed and
//                                 accepted; "partial" (write, erase): the
//                                 first half of the range is changed, then
//                                 the request fails with EIO
//   mtd.PART.corrupt=OFFSET[:TIMES]  reads of the partition that cover OFFSET
//                                 (from its start) return that byte flipped,
//                                 TIMES reads (default 1, 0 = all)
//   mtd.PART.stuck=OFFSET[:MASK]  the flash byte at OFFSET from the
//                                 partition's start (as the device starts)
//                                 keeps the bits of MASK (default 0xFF) at 0
//                                 through every erase
//
// Every plan item has an index: the faults in order, then the corruptions,
// then the stuck bits. The journal events of a fault that fired carry
// "fault": true and "plan": that index.
#ifndef SIMKERNEL_FLASH_FAULTS_H
#define SIMKERNEL_FLASH_FAULTS_H

#include <string>
#include <string_view>
#include <vector>

#include "journal.h"
#include "kernel_config.h"

namespace simkernel {

// Adds one "mtd.PART.OP=VALUE" fault to the plan. Returns an empty string,
// or why the text is not a flash fault of this syntax.
std::string AddFlashFault(std::string_view text, KernelConfig *config);

// Every plan item of the configuration in the syntax above, by plan index
// (faults of other kinds, such as the install flag's, in the same style).
std::vector<std::string> FaultTexts(const KernelConfig &config);

// The plan items that no journal event shows fired, in the syntax above.
std::vector<std::string> UnfiredFaults(const KernelConfig &config, const std::vector<JournalEntry> &journal);

inline constexpr char kFlashFaultHelp[] =
    "        mtd.PART.OP=[N[+COUNT]:]HOW     requests N..N+COUNT-1 (N default 1, COUNT\n"
    "                                        default 1, 0: all from N) of OP on partition\n"
    "                                        PART (\"*\": any); OP: getinfo erase lock unlock\n"
    "                                        read write resize fis; HOW: an errno (fail,\n"
    "                                        nothing changed), short (write: only the first\n"
    "                                        half is programmed and accepted) or partial\n"
    "                                        (write, erase: the first half changed, then EIO)\n"
    "        mtd.PART.corrupt=OFFSET[:TIMES] flip the byte at OFFSET of partition PART in\n"
    "                                        TIMES reads (default 1, 0: every read)\n"
    "        mtd.PART.stuck=OFFSET[:MASK]    the bits of MASK (default 0xFF) of the byte at\n"
    "                                        OFFSET of PART stay 0 through every erase\n"
    "        A request is one ioctl, or one read or write as the kernel server gets it:\n"
    "        calls of up to 1020 KiB arrive whole, larger ones may come in pieces,\n"
    "        each counted.\n"
    "        Faults that never fired are listed after the run.\n";

}  // namespace simkernel

#endif
