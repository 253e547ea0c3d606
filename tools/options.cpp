// options.cpp -- the parser behind options.h.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>


namespace {

constexpr int help_column = 26; // where an option's help text starts

// text with each "{}" replaced by value.
std::string fill(const char *text, std::string_view value)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        if (p[0] == '{' && p[1] == '}') {
            out.append(value);
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

int complain_text(const option_program *program, const std::string &text)
{
    std::fprintf(stderr, "%s: %s\n", program->name, text.c_str());
    options_usage_line(program, stderr);
    if (program->error_hint != nullptr)
        std::fputs(program->error_hint, stderr);
    return options_usage;
}

// The option's name as an error names it: as written, or "--long".
std::string named(const option_program *program, const option_def &option, std::string_view written)
{
    if (program->errors_as_written)
        return std::string(written);
    return std::string("--") + option.long_name;
}

const option_def *find_long(const option_program *program, std::string_view name)
{
    for (const option_def &o : program->options)
        if (name == o.long_name)
            return &o;
    return nullptr;
}

const option_def *find_short(const option_program *program, char c)
{
    for (const option_def &o : program->options)
        if (o.short_name != 0 && o.short_name == c)
            return &o;
    return nullptr;
}

int take(const option_program *program, const option_def &option, const char *value, void *target)
{
    if (option.take(target, value))
        return options_run;
    return complain_text(program, fill(option.complaint, value != nullptr ? value : ""));
}

} // namespace

void options_usage_line(const option_program *program, FILE *to)
{
    if (program->usage != nullptr) {
        std::fputs(program->usage, to);
    } else {
        std::fprintf(to, "usage: %s", program->name);
        for (const option_def &o : program->options) {
            if (o.short_name != 0)
                std::fprintf(to, o.value_name ? " [-%c %s]" : " [-%c]", o.short_name,
                             o.value_name ? o.value_name : "");
            else
                std::fprintf(to, " [--%s%s%s]", o.long_name, o.value_name ? " " : "",
                             o.value_name ? o.value_name : "");
        }
        std::fprintf(to, " %s\n", program->operands != nullptr ? program->operands : "");
    }
    if (program->usage_note != nullptr)
        std::fputs(program->usage_note, to);
}

void options_help(const option_program *program, FILE *to)
{
    options_usage_line(program, to);
    std::fprintf(to, "\n%s\n", program->about);
    auto row = [to](const std::string &form, const char *help) {
        std::fprintf(to, "  %-*s", help_column - 2, form.c_str());
        if (form.size() > help_column - 3)
            std::fprintf(to, "\n%*s", help_column, "");
        for (const char *p = help; *p != '\0'; ++p) {
            std::fputc(*p, to);
            if (*p == '\n')
                std::fprintf(to, "%*s", help_column, "");
        }
        std::fputc('\n', to);
    };
    row("-h, --help", "show this help and exit");
    for (const option_def &o : program->options) {
        std::string form = o.short_name != 0 ? std::string("-") + o.short_name + ", " : "    ";
        form += std::string("--") + o.long_name;
        if (o.value_name != nullptr)
            form += std::string(" ") + o.value_name;
        row(form, o.help);
    }
    if (program->after != nullptr)
        std::fprintf(to, "%s", program->after);
}

int options_complain(const option_program *program, const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return complain_text(program, text);
}

int options_parse(const option_program *program, std::span<char *const> args, void *target)
{
    bool options_over = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const char *arg = args[i];
        const bool operand = options_over || arg[0] != '-' ||
                             (arg[1] == '\0' && program->dash_is_operand);
        if (operand) {
            if (const char *refused = program->operand(target, arg))
                return complain_text(program, fill(refused, arg));
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_over = true;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) {
            options_help(program, stdout);
            return options_done;
        }
        // The next argument as the option's value.
        auto next_value = [&](const option_def &o, std::string_view written) -> const char * {
            if (i + 1 == args.size()) {
                complain_text(program, "option '" + named(program, o, written) + "' needs a value");
                return nullptr;
            }
            return args[++i];
        };
        if (arg[1] == '-') {
            const std::string_view body = arg + 2;
            const size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            const option_def *o = find_long(program, name);
            if (o == nullptr) {
                const std::string_view shown = program->errors_as_written ? std::string_view(arg)
                                                                          : std::string_view(arg, name.size() + 2);
                return complain_text(program, "unknown option '" + std::string(shown) + "'");
            }
            const char *value = equals == std::string_view::npos ? nullptr : arg + 3 + equals;
            if (o->value_name == nullptr && value != nullptr)
                return complain_text(program, "option '" + named(program, *o, arg) + "' takes no value");
            if (o->value_name != nullptr && value == nullptr && (value = next_value(*o, arg)) == nullptr)
                return options_usage;
            if (int status = take(program, *o, value, target); status != options_run)
                return status;
            continue;
        }
        // One or more short options: flags, the last perhaps with a value.
        for (const char *p = arg + 1; *p != '\0'; ++p) {
            const char written[3] = {'-', *p, '\0'};
            if (*p == 'h') {
                options_help(program, stdout);
                return options_done;
            }
            const option_def *o = find_short(program, *p);
            if (o == nullptr)
                return complain_text(program, std::string("unknown option '") + written + "'");
            if (o->value_name == nullptr) {
                if (int status = take(program, *o, nullptr, target); status != options_run)
                    return status;
                continue;
            }
            const char *value = p[1] != '\0' ? p + 1 : next_value(*o, written);
            if (value == nullptr)
                return options_usage;
            if (int status = take(program, *o, value, target); status != options_run)
                return status;
            break;
        }
        if (arg[1] == '\0') // "-" where it is no operand
            return complain_text(program, "unknown option '-'");
    }
    return options_run;
}

bool options_integer(const char *text, long low, long high, long *out)
{
    if (text[0] < '0' || text[0] > '9' || std::strspn(text, "0123456789") != std::strlen(text))
        return false;
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value < low || value > high)
        return false;
    *out = value;
    return true;
}

bool options_seconds(const char *text, double high, double *out)
{
    const size_t whole = std::strspn(text, "0123456789");
    const char *rest = text + whole;
    size_t fraction = 0;
    if (*rest == '.') {
        fraction = std::strspn(rest + 1, "0123456789");
        rest += 1 + fraction;
    }
    if (*rest != '\0' || whole + fraction == 0)
        return false;
    const double value = std::strtod(text, nullptr); // decimal by the check above
    if (value > high)
        return false;
    *out = value;
    return true;
}

bool options_baud(const char *text, int *out)
{
    long rate;
    if (!options_integer(text, 1, INT_MAX, &rate))
        return false;
    *out = static_cast<int>(rate);
    return true;
}
