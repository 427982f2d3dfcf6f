// Death-test patterns for the program's messages: each line is the program
// name (whatever argv[0] was), ": " and the exact text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline std::string stderr_lines(const std::vector<std::string_view>& lines)
{
    std::string re = "^";
    for (const std::string_view line : lines) {
        re += "[^\n]*: ";
        for (const char c : line) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
                re += '\\';
            re += c;
        }
        re += '\n';
    }
    re += '$';
    return re;
}
