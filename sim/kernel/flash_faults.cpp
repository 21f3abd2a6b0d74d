/*
 * Parses one "mtd.PART.OP=VALUE" text into the configuration's faults, corruptions or stuck bits,
 * and turns the configuration back into such texts. FaultTexts lists faults, then corruptions,
 * then stuck bits; that order gives each item its plan index. UnfiredFaults matches those indices
 * against the "plan" numbers of the journal's fault events, so both functions depend on that
 * order.
 */
#include "flash_faults.h"

#include <charconv>
#include <cstdio>
#include <set>

namespace simkernel {

namespace {

// Decimal, or hexadecimal with 0x.
bool ParseUnsigned(std::string_view text, uint32_t *out)
{
    // Only "0x" or "0X" followed by more text switches to base 16; a bare "0x" stays decimal and
    // then fails on the unparsed x.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return false;
    uint32_t v = 0;
    // Values above 0xFFFFFFFF fail with result_out_of_range, and trailing characters such as "12k"
    // fail the end check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc{} || end != text.data() + text.size())
        return false;
    *out = v;
    return true;
}

std::string Hex(unsigned v)
{
    char buf[16];
    // The mask is at most 0xFF, so two digits suffice: 15 gives "0x0F".
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

std::string When(const Fault &f)
{
    // "+COUNT" is added only when the count is not 1: nth 3 with count 1 gives "3", and count 0
    // gives "3+0".
    std::string s = std::to_string(f.nth);
    if (f.count != 1)
        s += "+" + std::to_string(f.count);
    return s;
}

}  // namespace

std::string AddFlashFault(std::string_view text, KernelConfig *config)
{
    const auto eq = text.find('=');
    // The last dot before '=' ends PART, so PART may itself contain dots: "mtd.rd.gz.write=EIO"
    // gives PART "rd.gz" and OP "write". Requiring dot >= 5 refuses an empty PART.
    const auto dot = text.substr(0, eq).rfind('.');
    if (!text.starts_with("mtd.") || eq == std::string_view::npos || dot == std::string_view::npos || dot < 5)
        return "expected mtd.PART.OP=VALUE";
    const std::string part(text.substr(4, dot - 4));
    const std::string_view op = text.substr(dot + 1, eq - dot - 1);
    const std::string_view value = text.substr(eq + 1);
    const auto colon = value.find(':');
    const std::string_view first = value.substr(0, colon);
    const std::string_view second = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);

    if (op == "corrupt") {
        ReadCorruption c;
        c.part = part;
        c.xor_mask = 0xFF;
        c.times = 1;
        // A corruption or a stuck bit names a byte of one partition, so "*" is refused here,
        // though ordinary faults accept it.
        if (part == "*" || !ParseUnsigned(first, &c.offset) ||
            (colon != std::string_view::npos && !ParseUnsigned(second, &c.times)))
            return "expected OFFSET[:TIMES] of one partition";
        config->corruptions.push_back(c);
        return {};
    }
    if (op == "stuck") {
        StuckBits b;
        b.part = part;
        uint32_t mask = 0xFF;
        if (part == "*" || !ParseUnsigned(first, &b.offset) ||
            (colon != std::string_view::npos && (!ParseUnsigned(second, &mask) || mask == 0 || mask > 0xFF)))
            return "expected OFFSET[:MASK] of one partition, MASK 1 to 0xFF";
        b.mask = static_cast<uint8_t>(mask);
        config->stuck.push_back(b);
        return {};
    }

    Fault f;
    // The install flag and the board controller are no flash partitions;
    // no device of this syntax has an MSys flash.
    if (!ParseFaultOp(op, &f.op) || f.op == FaultOp::InstallFlag || IsBiosOp(f.op) ||
        f.op == FaultOp::MsysFormat || f.op == FaultOp::MsysPartition || f.op == FaultOp::MsysLayout)
        return "unknown request " + std::string(op);
    // An empty part stands for "*", meaning any partition.
    f.part = part == "*" ? "" : part;
    std::string_view how = value;
    // Without a colon the whole value is HOW, and nth and count keep the Fault's defaults. With a
    // colon, N must be at least 1.
    if (colon != std::string_view::npos) {
        how = second;
        const auto plus = first.find('+');
        if (!ParseUnsigned(first.substr(0, plus), &f.nth) || f.nth == 0 ||
            (plus != std::string_view::npos && !ParseUnsigned(first.substr(plus + 1), &f.count)))
            return "expected N[+COUNT] before the errno";
    }
    if (how == "short") {
        if (f.op != FaultOp::Write)
            return "only writes can be short";
        f.kind = FaultKind::Short;
    } else if (how == "partial") {
        if (f.op != FaultOp::Write && f.op != FaultOp::Erase)
            return "only writes and erases can be partial";
        f.kind = FaultKind::Partial;
        f.err = EIO;
    } else {
        // ParseErrno gives 0 for a name or number it does not know.
        f.err = ParseErrno(how);
        if (f.err == 0)
            return "unknown errno " + std::string(how);
    }
    config->faults.push_back(f);
    return {};
}

std::vector<std::string> FaultTexts(const KernelConfig &config)
{
    std::vector<std::string> out;
    for (const Fault &f : config.faults) {
        std::string how;
        switch (f.kind) {
        case FaultKind::Fail:
            how = ErrnoName(f.err);
            break;
        case FaultKind::Short:
            how = "short";
            break;
        case FaultKind::Partial:
            how = "partial";
            // EIO, the error this syntax gives a partial request, prints as plain "partial"; any
            // other error is added in parentheses.
            if (f.err != EIO)
                how += "(" + ErrnoName(f.err) + ")";
            break;
        }
        const std::string value = When(f) + ":" + how;
        if (f.op == FaultOp::InstallFlag)
            out.push_back("install_flag=" + value);
        else if (IsBiosOp(f.op))
            out.push_back("bios." + std::string(FaultOpName(f.op)).substr(5) + "=" + value);
        else
            out.push_back("mtd." + (f.part.empty() ? std::string("*") : f.part) + "." +
                          std::string(FaultOpName(f.op)) + "=" + value);
    }
    // Offsets and times print in decimal, and times always appears. So "mtd.p.corrupt=0x10" comes
    // back as "mtd.p.corrupt=16:1", which parses to the same item.
    for (const ReadCorruption &c : config.corruptions)
        out.push_back("mtd." + c.part + ".corrupt=" + std::to_string(c.offset) + ":" + std::to_string(c.times));
    for (const StuckBits &b : config.stuck)
        out.push_back("mtd." + b.part + ".stuck=" + std::to_string(b.offset) + ":" + Hex(b.mask));
    return out;
}

std::vector<std::string> UnfiredFaults(const KernelConfig &config, const std::vector<JournalEntry> &journal)
{
    std::set<uint64_t> fired;
    // Fault events without a "plan" number are skipped. The indices collected are the ones
    // FaultTexts assigns by position.
    for (const JournalEntry &e : journal)
        if (e.fault && e.numbers.count("plan"))
            fired.insert(e.Num("plan"));
    const std::vector<std::string> texts = FaultTexts(config);
    std::vector<std::string> out;
    for (size_t i = 0; i < texts.size(); ++i)
        if (!fired.count(i))
            out.push_back(texts[i]);
    return out;
}

}  // namespace simkernel
