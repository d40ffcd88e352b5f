/*
 * Builds the command-line help text for CLI11. make_help joins the sections in order, from usage
 * line to footer, and make_option lays out one entry: a label from make_option_name and
 * make_option_opts, then the description, wrapped by Wrap into the column that starts at
 * column_width_.
 */
#include "cli/PlainHelp.h"

#include <sstream>
#include <vector>

namespace {

constexpr size_t kWidth = 80;

// The words of text in lines of at most width characters (a longer word gets a line of its
// own); a line break in text starts a new line.
std::vector<std::string> Wrap(const std::string& text, size_t width)
{
    // Empty text gives no lines, while a blank line inside text gives an empty string, so
    // paragraph gaps survive.
    std::vector<std::string> lines;
    std::istringstream paragraphs(text);
    std::string paragraph;
    while (std::getline(paragraphs, paragraph)) {
        std::istringstream words(paragraph);
        std::string word;
        std::string line;
        while (words >> word) {
            // The 1 is the joining space: at width 10, a line of 4 characters takes a word of 5
            // but not one of 6.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string PlainHelp::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const
{
    return make_usage(app, name) + "\n" + make_description(app) + make_positionals(app) + make_groups(app, mode) +
           "\n" + make_footer(app);
}

std::string PlainHelp::make_usage(const CLI::App*, std::string name) const
{
    return "Usage: " + name + " " + usage + "\n";
}

std::string PlainHelp::make_option(const CLI::Option* option, bool positional) const
{
    std::string out = "  " + make_option_name(option, positional) + (positional ? "" : make_option_opts(option));
    const std::string indent(column_width_, ' ');
    // The strict comparison leaves at least one space after the label; a label that reaches the
    // column pushes the description to the next line.
    out += out.size() < column_width_ ? std::string(column_width_ - out.size(), ' ') : "\n" + indent;
    const std::vector<std::string> lines = Wrap(make_option_desc(option), kWidth - column_width_);
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" + indent : "") + lines[i];
    return out + "\n";
}

std::string PlainHelp::make_option_name(const CLI::Option* option, bool positional) const
{
    if (positional) return option->get_name(true, false) + "...";
    std::string names;
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    return names;
}

std::string PlainHelp::make_option_opts(const CLI::Option* option) const
{
    // A type size of 0 marks a flag, which takes no value to show.
    if (option->get_type_size() == 0) return "";
    // The parser appends each check's description to the type name after a colon.
    const std::string type = option->get_type_name();
    // Without a colon, find gives npos and substr keeps the whole name; "TEXT:FILE" becomes "
    // TEXT".
    return " " + type.substr(0, type.find(':'));
}
