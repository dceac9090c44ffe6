/*
 * Parses quenza-smooth's arguments into Options and holds its help and version texts.
 * parseArguments walks the arguments once. Operands are collected, flags set a bool through a
 * table, and valued options take an inline =value or the next argument. Numbers go through
 * parseNumber's single-precision checks. Only after the walk are the parameters checked and the
 * operands assigned, either to one photo or to a batch. Without --output-dir, batch-only options
 * are refused.
 */
#include "cli/options.h"

#include "quenza/version.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace quenza::cli {

namespace {

// "--sigma-s" for the engine's "sigma_s".
std::string optionName(ParameterProblem::Field field)
{
    // sigma_s becomes --sigma-s; every underscore is replaced.
    std::string name = std::string("--") + fieldName(field);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Options that apply to many photos only.
bool batchOnly(const std::string& name)
{
    return name == "--format" || name == "--suffix" || name == "--overwrite"
           || name == "--recursive" || name == "--jobs";
}

} // namespace

NumberParse parseNumber(const std::string& text)
{
    NumberParse parse;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // A leading '+' is skipped because from_chars does not accept one; a sign right after it, as
    // in '+-3', is refused below.
    if (first != last && *first == '+')
        ++first;
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Not a number covers several cases: empty text, nothing parsed, trailing characters as in
    // '3x', a lone '+', or a sign after '+'. from_chars also reads 'inf' and 'nan'; those pass
    // here and are caught by isfinite.
    if (text.empty() || error == std::errc::invalid_argument || end != last || first == last
        || (first != text.data() && (*first == '-' || *first == '+'))) {
        parse.problem = "is not a number";
    } else if (error == std::errc::result_out_of_range) {
        parse.problem = "is out of the range of single precision";
    } else if (!std::isfinite(value)) {
        parse.problem = "is not a finite number";
    } else if (std::fabs(value) > double(FLT_MAX)) {
        parse.problem = "is too large for single precision";
    } else if (value != 0.0 && std::fabs(value) < double(FLT_MIN)) {
        parse.problem = "is too close to 0 for single precision";
    } else {
        parse.value = value;
    }
    return parse;
}

std::string usageText()
{
    return "Usage: quenza-smooth [options] INPUT OUTPUT\n"
           "       quenza-smooth [options] -o DIR INPUT...\n"
           "Smooths the photo INPUT by sparse-gradient smoothing and writes the result to\n"
           "OUTPUT, in the format its extension names (.png, .jpg, .bmp, .tif, ...).\n"
           "With -o, smooths every INPUT (a folder gives the image files in it) into DIR.\n"
           "\n"
           "Options:\n"
           "  --lambda L     smoothing weight, 0 < L < 100000 (default 0.02);\n"
           "                 larger values give fewer, flatter regions\n"
           "  --kappa K      updating weight, K > 1 (default 2); smaller is slower and finer;\n"
           "                 at most 2000 iterations (for L 0.02: K >= 1.00775)\n"
           "  --bilateral    run the bilateral pre-filter first\n"
           "  --sigma-s S    pre-filter spatial deviation in pixels, S >= 0 (default 4)\n"
           "  --sigma-r R    pre-filter range deviation on the 0..1 scale, R >= 0 (default 0.1)\n"
           "  --device D     where to smooth: cpu, gpu (an NVIDIA card) or emulated (the\n"
           "                 card's computation emulated on the CPU; slow) (default cpu)\n"
           "  --max-pixels N refuse photos of more than N pixels (default 100000000),\n"
           "                 read from the file's header before anything is decoded; a run\n"
           "                 takes about 28 MB per megapixel, sides rounded up to multiples\n"
           "                 of 256 (4000 x 3000: 0.4 GB; 100 megapixels: 2.9 GB)\n"
           "  --time         print the running time as \"Running time N.NNNs\"\n"
           "  --quiet        no progress bar\n"
           "  --help         show this help and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Many photos:\n"
           "  -o, --output-dir DIR  write the results into DIR (made if missing)\n"
           "  --format EXT   output format, e.g. png or jpg (default: the input's own\n"
           "                 where it can be written, else png)\n"
           "  --suffix TEXT  add TEXT to each output name's stem (photo.png -> photoTEXT.png)\n"
           "  --recursive    read folders given as INPUT with their subfolders, keeping\n"
           "                 the subfolders in DIR\n"
           "  --overwrite    replace outputs that exist (by default they are left alone\n"
           "                 and count as failures)\n"
           "  --jobs N       photos smoothed at once (default: 2, or 1 on one core)\n"
           "A photo that fails is reported on standard error and the others go on.\n"
           "With --time, one \"INPUT: Running time N.NNNs\" line per photo, then the total.\n"
           "\n"
           "Exit status: 0 on success, 1 when a run fails (unreadable input, unwritable\n"
           "output, unknown output format, no usable GPU; with -o: any photo failed), 2\n"
           "for a usage error (also when OUTPUT is INPUT), 130 or 143 when interrupted by\n"
           "SIGINT or SIGTERM. Outputs are written whole or not at all; INPUT is never\n"
           "modified.\n";
}

std::string versionText()
{
    return std::string("quenza-smooth ") + kShortVersion + " (Quenza Smoothing Demo)\n";
}

ParseResult parseArguments(const std::vector<std::string>& args)
{
    ParseResult result;
    Options& o = result.options;
    // Operands only get their meaning after every option is read, so options may come before,
    // between or after them.
    std::vector<std::string> operands;
    // Set by '--'; every later argument, even one such as '-x', is an operand.
    bool onlyOperands = false;
    // The last batch-only option seen, kept so the error can name it if no output folder turns up.
    std::string batchOption;

    // Stores the message and returns the whole result; the caller looks only at error once it is
    // set.
    auto fail = [&result](std::string message) {
        result.error = std::move(message);
        return result;
    };

    const std::map<std::string, bool*> flags = {
        {"--bilateral", &o.parameters.useBilateral}, {"--time", &o.printTime},
        {"--quiet", &o.quiet},                       {"--overwrite", &o.overwrite},
        {"--recursive", &o.recursive}};
    const std::map<std::string, float*> numbers = {{"--lambda", &o.parameters.lambda},
                                                   {"--kappa", &o.parameters.kappa},
                                                   {"--sigma-s", &o.parameters.sigmaS},
                                                   {"--sigma-r", &o.parameters.sigmaR}};

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone '-' and any text not starting with '-' are operands.
        if (onlyOperands || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyOperands = true;
            continue;
        }
        // -o is the only short form of a valued option; '=' splitting applies only to arguments
        // starting with '--', so '-o=x' is an unknown option.
        std::string name = arg == "-o" ? "--output-dir" : arg;
        std::optional<std::string> inlineValue;
        // Split at the first '=': --lambda=0.5 gives the name --lambda and the value 0.5, and a
        // value may itself contain '='.
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        if (batchOnly(name))
            batchOption = name;

        // Help and version only set a flag and parsing goes on, so a later bad option still fails;
        // once the walk ends, they skip every remaining check.
        if (name == "--help" || name == "-h") {
            o.showHelp = true;
            continue;
        }
        if (name == "--version") {
            o.showVersion = true;
            continue;
        }
        if (const auto flag = flags.find(name); flag != flags.end()) {
            if (inlineValue)
                return fail("option " + name + " takes no value");
            *flag->second = true;
            continue;
        }
        // Any other name, including an unknown short option such as -x, is an error.
        const bool takesValue = numbers.count(name) || name == "--device" || name == "--max-pixels"
                                || name == "--output-dir" || name == "--format"
                                || name == "--suffix" || name == "--jobs";
        if (!takesValue)
            return fail("unknown option '" + arg + "'");
        std::string text;
        // A value taken from the next argument is used as it is, even if it starts with '-';
        // --lambda -1 reaches parseNumber, which accepts it, and the range check comes later.
        if (inlineValue)
            text = *inlineValue;
        else if (i + 1 < args.size())
            text = args[++i];
        else
            return fail("option " + name + " needs a value");

        if (name == "--device") {
            const std::optional<Device> device = parseDevice(text);
            if (!device)
                return fail("option --device: '" + text + "' is not one of cpu, gpu, emulated");
            o.device = *device;
        } else if (name == "--output-dir") {
            if (text.empty())
                return fail("option --output-dir needs a folder");
            o.outputDir = text;
        } else if (name == "--format") {
            // One leading dot is dropped, so .jpg and jpg both give jpg; an empty result or one
            // containing '/' is refused.
            o.format = text.rfind('.', 0) == 0 ? text.substr(1) : text;
            if (o.format.empty() || o.format.find('/') != std::string::npos)
                return fail("option --format: '" + text + "' is not a file extension");
        } else if (name == "--suffix") {
            // An empty suffix is accepted; only '/' is refused.
            if (text.find('/') != std::string::npos)
                return fail("option --suffix: '" + text + "' may not contain '/'");
            o.suffix = text;
        } else {
            const NumberParse number = parseNumber(text);
            if (!number.value)
                return fail("option " + name + ": '" + text + "' " + number.problem);
            const double value = *number.value;
            // Counts must be whole: --jobs 2.5, 0 or 257 fails and --jobs 256 passes. --max-pixels
            // is capped at 9e15, below 2^53, so every accepted value is an integer a double holds
            // exactly and the cast is exact.
            if (name == "--max-pixels" || name == "--jobs") {
                const double most = name == "--jobs" ? 256.0 : 9.0e15;
                if (value != std::floor(value) || value < 1.0 || value > most)
                    return fail("option " + name + ": '" + text + "' is not a whole number from 1 to "
                                + (name == "--jobs" ? std::string("256") : std::string("9e15")));
                if (name == "--jobs")
                    o.jobs = int(value);
                else
                    o.maxPixels = std::int64_t(value);
            } else {
                *numbers.at(name) = float(value);
            }
        }
    }

    if (o.showHelp || o.showVersion)
        return result;

    // Checked once, after all options, so the checker sees the final values whatever order they
    // came in.
    if (const auto problem = findParameterProblem(o.parameters))
        return fail(optionName(problem->field) + " " + problem->text);
    // With an output folder, every operand is an input, and at least one is needed.
    if (o.batch()) {
        if (operands.empty())
            return fail("missing INPUT: name the photos or folders to smooth into " + o.outputDir);
        o.inputs = operands;
        return result;
    }
    // Without --output-dir, batch-only options are refused before the operands are counted, and
    // exactly two operands are needed.
    if (!batchOption.empty())
        return fail("option " + batchOption + " applies only with --output-dir");
    if (operands.size() < 2)
        return fail(operands.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT");
    if (operands.size() > 2) {
        return fail("too many operands: '" + operands[2]
                    + "' (to smooth several photos, name a folder with --output-dir)");
    }
    o.input = operands[0];
    o.output = operands[1];
    return result;
}

} // namespace quenza::cli
