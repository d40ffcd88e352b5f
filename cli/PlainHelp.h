// --help as plain text for people: the usage line first, "-t, --target FORMAT" with the value
// name each option was given but without the parser's own type, range and choice annotations
// ("N" rather than "N:UINT in [1 - 4096]"), and descriptions wrapped to the terminal's
// customary 80 columns.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

class PlainHelp : public CLI::Formatter {
public:
    // usage: what follows the program's name on the usage line.
    explicit PlainHelp(std::string usage) : usage(std::move(usage)) {}

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_option(const CLI::Option* option, bool positional) const override;
    std::string make_option_name(const CLI::Option* option, bool positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;

private:
    std::string usage;
};
