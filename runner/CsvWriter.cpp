/*
 * Turns each instance into one CSV record, built in a reused line and flushed at once. The columns
 * are fixed before the header goes out, from the constructor or else from the first instance, and
 * later records keep to them even when their own properties differ. Finish still writes the header
 * when no instance came.
 */
#include "runner/CsvWriter.h"

#include <utility>

#include "host/TextSanitize.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;
using NZORHVK20::ToValidUtf8;

namespace {

std::string FieldText(const NZORHVK20::TCIMValue& value) {
    switch (value.GetType()) {
        case ECIMType::kString:
            return EscapeTerminalText(ToValidUtf8(value.GetString()));
        case ECIMType::kStringArray: {
            std::vector<std::string> items;
            for (const std::string& item : value.GetStringArray())
                items.push_back(ToValidUtf8(item));
            return JoinTerminalItems(items);
        }
        case ECIMType::kDateTime:
            return value.GetDateTime().ToString();
        default:
            return value.ToString();
    }
}

void AppendField(std::string& line, const std::string& text, bool quoteEmpty) {
    // Text without special characters goes out as it is; a"b becomes "a""b", and a line break
    // inside a field stays within the quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos && !(quoteEmpty && text.empty())) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

}  // namespace

CsvWriter::CsvWriter(std::ostream& out, std::vector<std::string> columns, bool header)
    : out_(out), columns_(std::move(columns)), header_(header) {}

void CsvWriter::WriteHeader() {
    started_ = true;
    // Without columns, as when none were given and no instance came, there is no header line at
    // all.
    if (!header_ || columns_.empty()) return;
    line_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) line_ += ',';
        AppendField(line_, EscapeTerminalText(ToValidUtf8(columns_[i])), false);
    }
    line_ += "\r\n";
    out_ << line_;
}

void CsvWriter::Write(const NZORHVK20::ICIMInstance& instance) {
    if (!started_) {
        if (columns_.empty()) {
            for (const auto& property : instance.GetProperties())
                columns_.push_back(property.first);
        }
        WriteHeader();
    }
    line_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) line_ += ',';
        // quoteEmpty is set for strings alone, so an empty string stays distinct from a missing
        // property, which leaves nothing between its commas.
        if (const NZORHVK20::TCIMValue* value = instance.FindProperty(columns_[i]))
            AppendField(line_, FieldText(*value), value->GetType() == ECIMType::kString);
    }
    line_ += "\r\n";
    out_ << line_;
    out_.flush();
}

void CsvWriter::Finish() {
    if (!started_) WriteHeader();
    out_.flush();
}

}  // namespace hvk::runner
