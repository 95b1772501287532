/*
 * Splits one record by passing a single position through the field readers. A field's first
 * character chooses the quoted or the plain reader, and each stops on a comma or at the end of the
 * text, which is what the main loop relies on. The first error ends the split and no fields are
 * returned.
 */
#include "startup/csv_record.hpp"

namespace halyx {

namespace {

bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

// Reads a quoted field starting after its opening quote; pos ends after the
// closing quote.
Result<std::string> readQuotedField(std::string_view text, size_t& pos) {
    std::string field;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c != '"') {
            field += c;
            continue;
        }
        // A doubled quote is one literal quote: "a""b" is read as a"b.
        if (pos < text.size() && text[pos] == '"') {
            field += '"';
            ++pos;
            continue;
        }
        // pos is left on the comma for the caller to skip.
        if (pos < text.size() && text[pos] != ',') {
            return makeError("extraneous or missing \" in quoted field");
        }
        return field;
    }
    return makeError("extraneous or missing \" in quoted field");
}

Result<std::string> readPlainField(std::string_view text, size_t& pos) {
    size_t start = pos;
    while (pos < text.size() && text[pos] != ',') {
        if (text[pos] == '"') {
            return makeError("bare \" in non-quoted field");
        }
        // This includes a line break at the very end of the record.
        if (isLineBreak(text[pos])) {
            return makeError("line break outside a quoted field");
        }
        ++pos;
    }
    return std::string(text.substr(start, pos - start));
}

Result<std::string> readField(std::string_view text, size_t& pos) {
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        return readQuotedField(text, pos);
    }
    return readPlainField(text, pos);
}

}  // namespace

Result<std::vector<std::string>> splitCsvRecord(std::string_view text) {
    std::vector<std::string> fields;
    if (text.empty()) {
        return fields;
    }
    size_t pos = 0;
    for (;;) {
        Result<std::string> field = readField(text, pos);
        if (!field) {
            return field.error();
        }
        fields.push_back(std::move(field.value()));
        // Checked before skipping the comma, so "a," goes round once more and yields "a" and an
        // empty field.
        if (pos >= text.size()) {
            return fields;
        }
        ++pos;  // the comma
    }
}

}  // namespace halyx
