// Faults of the device's programs: a small wrapper laid over /usr in front
// of the program (the host's, or the device's own flavour), only in a device
// that asks for it, so that every other device runs the programs untouched.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "device.h"
#include "device_init.h"
#include "sim_util.h"
#include "vlibc_cxx.h"

#ifndef VARN_SIM_FLAVOUR_DIR
#error "VARN_SIM_FLAVOUR_DIR names the directory of the built flavours"
#endif

namespace sim {

namespace {

// Where a faulty program's real self is kept, under /usr.
constexpr char kRealDir[] = "lib/varnsim";

struct Program {
    const char *name;
    const char *flavour;  // the device's own program, or null: the host's
};
constexpr Program kPrograms[] = {
    {"xz", nullptr}, {"cksum", "varncksum"}, {"cp", nullptr}, {"mv", nullptr}, {"dd", nullptr},
};

std::string FlavourDir()
{
    if (const char *build = std::getenv("VARN_BUILD_DIR"); build && *build)
        return std::string(build) + "/sim/flavours";
    return VARN_SIM_FLAVOUR_DIR;
}

std::uint64_t ParseBytes(std::string text, const std::string &spec)
{
    std::uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
        unit = text.back() == 'K' ? 1024 : 1024 * 1024;
        text.pop_back();
    }
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("bad program fault \"" + spec + "\": bad byte count");
    return std::stoull(text) * unit;
}

}  // namespace

void AddProgramFault(DeviceOptions &options, const std::string &spec)
{
    const auto bad = [&spec](const std::string &why) {
        return std::invalid_argument("bad program fault \"" + spec + "\": " + why);
    };
    const auto eq = spec.find('=');
    if (eq == std::string::npos)
        throw bad("expected PROG=fail|kill|kill-caller[@BYTES][:MATCH]");
    const std::string name = spec.substr(0, eq);
    const Program *program = nullptr;
    for (const Program &p : kPrograms)
        if (name == p.name)
            program = &p;
    if (!program)
        throw bad("no fault for the program " + name);
    std::string rest = spec.substr(eq + 1);
    std::string match;
    if (const auto colon = rest.find(':'); colon != std::string::npos) {
        match = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (match.empty())
            throw bad("empty MATCH");
    }
    std::uint64_t bytes = 0;
    if (const auto at = rest.find('@'); at != std::string::npos) {
        bytes = ParseBytes(rest.substr(at + 1), spec);
        rest = rest.substr(0, at);
    }
    if (rest != "fail" && rest != "kill" && rest != "kill-caller")
        throw bad("expected fail, kill or kill-caller, got " + rest);

    const std::string real = std::string("/usr/") + kRealDir + "/" + name;
    const std::string self =
        program->flavour ? FlavourDir() + "/" + program->flavour : std::string("/usr/bin/") + name;
    std::string script =
        "#!/bin/sh\n"
        "# " + name + " with a fault chosen for this device: " + spec + "\n"
        "real=" + real + "\n"
        "match=" + vlibc::ShellQuoted(match) + "\n"
        "case \" $* \" in\n"
        "*\"$match\"*) ;;\n"
        "*) exec \"$real\" \"$@\" ;;\n"
        "esac\n"
        "{ mkdir -p /.sim && echo " + vlibc::ShellQuoted(name + " " + rest) + " >> " + kProgramFaultsFired +
        "; } 2>/dev/null\n";
    if (bytes > 0)
        script += "\"$real\" \"$@\" | head -c " + std::to_string(bytes) + "\n";
    script += "echo " + vlibc::ShellQuoted(name + ": simulated failure") + " >&2\n";
    if (rest == "kill-caller") {
        // The program that ran this one, past the shells in between (a
        // command line run through system() has one, or none when the
        // shell replaced itself by the program).
        script +=
            "p=$PPID\n"
            "while [ \"$p\" -gt 1 ]; do\n"
            "  case \"$(readlink /proc/$p/exe)\" in\n"
            "  */sh|*/dash|*/bash) p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status) ;;\n"
            "  *) break ;;\n"
            "  esac\n"
            "done\n"
            "[ \"$p\" -gt 1 ] && kill -KILL \"$p\"\n";
    }
    script += rest == "kill" ? "kill -KILL $$\n" : "exit 1\n";
    options.AddUsrFlavour(std::string("bin/") + name, script, 0755);
    options.AddUsrFlavour(std::string(kRealDir) + "/" + name, detail::ReadHostFile(self), 0755);
}

}  // namespace sim
