/*
 * Encodes and decodes fields for the tab-separated line protocol. escapeField doubles backslashes
 * and writes tab, CR and LF as a backslash and a letter. joinFields puts raw tabs only between
 * fields, and splitFields cuts at every raw tab before unescaping each piece.
 */
#include "lines.h"

namespace tazro::bench {

std::string escapeField(const std::string &bytes)
{
    std::string out;
    for (const char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescapeField(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A lone backslash at the end is kept as it is: "a\" decodes to "a\".
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        switch (field[++i]) {
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        // Any other escaped character stands for itself, so "\\" gives one backslash.
        default: out += field[i];
        }
    }
    return out;
}

std::string joinFields(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        line += escapeField(fields[i]);
    }
    return line;
}

std::vector<std::string> splitFields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find('\t', start);
        // An empty line gives one empty field, and "a\t" gives two fields, "a" and "".
        fields.push_back(unescapeField(line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

} // namespace tazro::bench
