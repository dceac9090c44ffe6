#include "cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace quenza::cli {

namespace {

std::optional<float> parseNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (errno == ERANGE || end != text.c_str() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

std::string usageText()
{
    return "Usage: quenza-smooth [options] INPUT OUTPUT\n"
           "Smooths the photo INPUT by sparse-gradient smoothing and writes the result to\n"
           "OUTPUT, in the format its extension names (.png, .jpg, .bmp, .tif, ...).\n"
           "\n"
           "Options:\n"
           "  --lambda L     smoothing weight, 0 < L < 100000 (default 0.02);\n"
           "                 larger values give fewer, flatter regions\n"
           "  --kappa K      updating weight, K > 1 (default 2); smaller is slower and finer\n"
           "  --bilateral    run the bilateral pre-filter first\n"
           "  --sigma-s S    pre-filter spatial deviation in pixels, S >= 0 (default 4)\n"
           "  --sigma-r R    pre-filter range deviation on the 0..1 scale, R >= 0 (default 0.1)\n"
           "  --device D     where to smooth: cpu, gpu (an NVIDIA card) or emulated (the\n"
           "                 card's computation emulated on the CPU; slow) (default cpu)\n"
           "  --time         print the running time as \"Running time N.NNNs\"\n"
           "  --quiet        no progress bar\n"
           "  --help         show this help and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Exit status: 0 on success, 1 when the run fails (unreadable input, unwritable\n"
           "output, unknown output format, no usable GPU), 2 for a usage error. OUTPUT is\n"
           "written whole or not at all; INPUT is never modified.\n";
}

std::string versionText() { return "quenza-smooth 1.0 (Quenza Smoothing Demo)\n"; }

ParseResult parseArguments(const std::vector<std::string>& args)
{
    ParseResult result;
    Options& o = result.options;
    std::vector<std::string> operands;
    bool onlyOperands = false;

    auto fail = [&result](std::string message) {
        result.error = std::move(message);
        return result;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyOperands || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyOperands = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }

        if (name == "--help" || name == "-h") {
            o.showHelp = true;
            continue;
        }
        if (name == "--version") {
            o.showVersion = true;
            continue;
        }
        if (name == "--bilateral" || name == "--time" || name == "--quiet") {
            if (inlineValue)
                return fail("option " + name + " takes no value");
            (name == "--bilateral" ? o.useBilateral : name == "--time" ? o.printTime : o.quiet) =
                true;
            continue;
        }
        if (name == "--device") {
            std::string text;
            if (inlineValue)
                text = *inlineValue;
            else if (i + 1 < args.size())
                text = args[++i];
            else
                return fail("option --device needs a value");
            if (text == "cpu")
                o.device = Device::Cpu;
            else if (text == "gpu")
                o.device = Device::Gpu;
            else if (text == "emulated")
                o.device = Device::Emulated;
            else
                return fail("option --device: '" + text + "' is not one of cpu, gpu, emulated");
            continue;
        }
        float* target = name == "--lambda"    ? &o.lambda
                        : name == "--kappa"   ? &o.kappa
                        : name == "--sigma-s" ? &o.sigmaS
                        : name == "--sigma-r" ? &o.sigmaR
                                              : nullptr;
        if (!target)
            return fail("unknown option '" + arg + "'");
        std::string text;
        if (inlineValue) {
            text = *inlineValue;
        } else if (i + 1 < args.size()) {
            text = args[++i];
        } else {
            return fail("option " + name + " needs a value");
        }
        const std::optional<float> value = parseNumber(text);
        if (!value)
            return fail("option " + name + ": '" + text + "' is not a finite number");
        *target = *value;
    }

    if (o.showHelp || o.showVersion)
        return result;

    if (!(o.lambda > 0.0f && o.lambda < 100000.0f))
        return fail("--lambda must lie between 0 and 100000 (exclusive)");
    if (!(o.kappa > 1.0f))
        return fail("--kappa must be above 1");
    if (o.sigmaS < 0.0f)
        return fail("--sigma-s must not be negative");
    if (o.sigmaR < 0.0f)
        return fail("--sigma-r must not be negative");
    if (operands.size() < 2)
        return fail(operands.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT");
    if (operands.size() > 2)
        return fail("too many operands: '" + operands[2] + "'");
    o.input = operands[0];
    o.output = operands[1];
    return result;
}

} // namespace quenza::cli
