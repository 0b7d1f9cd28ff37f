#include "runner/TableWriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "catalog/ClassCatalog.h"
#include "runner/PropertySelection.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;
using NZORHVK20::TCIMValue;

std::string FormatExecutionState(std::uint64_t state) {
    const std::string_view name = ValueNameOf(kExecutionStates, state);
    return name.empty() ? std::to_string(state) : std::string(name);
}

std::string FormatByteSize(std::uint64_t bytes, bool exactBytes) {
    if (exactBytes) return std::to_string(bytes);
    if (bytes < 1024) return std::to_string(bytes) + "B";
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    std::size_t index = 0;
    std::uint64_t unit = 1024;
    while (index < 2 && bytes / unit >= 1024) unit *= 1024, ++index;
    std::uint64_t whole = bytes / unit;
    std::uint64_t tenths = ((bytes % unit) * 10 + unit / 2) / unit;
    if (tenths == 10) ++whole, tenths = 0;
    if (whole == 1024 && index < 2) whole = 1, ++index;  // 1023.96 KiB reads better as 1.0 MiB
    return std::to_string(whole) + "." + std::to_string(tenths) + units[index];
}

std::string FormatMilliseconds(std::uint64_t milliseconds) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%llu:%02u:%02u.%03u",
                  static_cast<unsigned long long>(milliseconds / 3600000),
                  static_cast<unsigned>(milliseconds / 60000 % 60),
                  static_cast<unsigned>(milliseconds / 1000 % 60),
                  static_cast<unsigned>(milliseconds % 1000));
    return buffer;
}

std::string FormatCpuTime(std::uint64_t milliseconds) {
    const std::string exact = FormatMilliseconds(milliseconds);
    return exact.substr(0, exact.size() - 4);
}

std::string FormatLocalDateTime(const NZORHVK20::TCIMDateTime& when) {
    if (when.IsInterval()) return when.ToString();
    const std::int64_t seconds = when.ToEpochSeconds();
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // A 32-bit time_t cannot hold every CIM date; show those as they came.
    if (static_cast<std::int64_t>(time) != seconds || localtime_r(&time, &local) == nullptr)
        return when.ToString();
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return when.ToString();
    return buffer;
}

namespace {

// The bit pattern of the value's own width read as two's complement.
std::string SignedText(const TCIMValue& value) {
    switch (value.GetType()) {
        case ECIMType::kUInt16:
            return std::to_string(static_cast<std::int16_t>(value.GetUInt16()));
        case ECIMType::kUInt32:
            return std::to_string(static_cast<std::int32_t>(value.GetUInt32()));
        default:
            return std::to_string(static_cast<std::int64_t>(value.GetUInt64()));
    }
}

// Numbers line up on the right; so do process numbers, although they are strings.
bool IsNumberColumn(const TableColumn& shown) {
    if (shown.form == ECellForm::kCpuTime || shown.form == ECellForm::kHundredths) return true;
    if (shown.form == ECellForm::kStateLetter || shown.form == ECellForm::kCommandLine)
        return false;
    if (SortsAsNumber(shown.property)) return true;
    const PropertyFact* fact = WrittenPropertyFact(shown.property);
    return fact && fact->valueMap.empty() && fact->type != CimType::kString &&
           fact->type != CimType::kDateTime && fact->type != CimType::kBoolean;
}

// A string is one word in every column but the last, which may hold blanks:
// before it a blank is escaped as \x20 too, so that column -t and awk see one
// field per cell. An empty one shows as "" anywhere, unlike a missing value.
std::string TextCell(const std::string& text, bool last) {
    if (text.empty()) return "\"\"";
    std::string cell = EscapeTerminalText(text);
    if (last) return cell;
    for (std::size_t at = 0; (at = cell.find(' ', at)) != std::string::npos; at += 4)
        cell.replace(at, 1, "\\x20");
    return cell;
}

// Codes by their value names where the catalog has them ("Not Dedicated"),
// one cell item each.
std::string CodesCell(const std::string_view property, const std::vector<std::uint16_t>& codes) {
    const PropertyFact* fact = WrittenPropertyFact(property);
    std::vector<std::string> items;
    for (const std::uint16_t code : codes) {
        const std::string_view name = fact ? ValueNameOf(fact->valueMap, code) : std::string_view();
        items.push_back(name.empty() ? std::to_string(code) : std::string(name));
    }
    return JoinTerminalItems(items);
}

std::string ValueCell(const std::string_view property, const TCIMValue& value, bool exactBytes,
                      bool last) {
    const ECIMType type = value.GetType();
    if (const std::optional<std::uint64_t> integer = IntegerValue(value)) {
        const std::uint64_t number = *integer;
        const PropertyFact* fact = WrittenPropertyFact(property);
        if (fact && !ValueNameOf(fact->valueMap, number).empty())
            return std::string(ValueNameOf(fact->valueMap, number));
        if (fact && fact->unit == "Bytes") return FormatByteSize(number, exactBytes);
        if (fact && fact->unit == "MilliSeconds") return FormatMilliseconds(number);
        if (IsSignedValue(property)) return SignedText(value);
        return std::to_string(number);
    }
    if (type == ECIMType::kDateTime) return FormatLocalDateTime(value.GetDateTime());
    if (type == ECIMType::kStringArray) return JoinTerminalItems(value.GetStringArray());
    if (type == ECIMType::kUInt16Array) return CodesCell(property, value.GetUInt16Array());
    if (type == ECIMType::kSInt16 || type == ECIMType::kBoolean) return value.ToString();
    return TextCell(value.GetString(), last);
}

const TCIMValue* IntegerProperty(const NZORHVK20::ICIMInstance& instance,
                                 std::string_view property) {
    const TCIMValue* value = instance.FindProperty(std::string(property));
    return value && IntegerValue(*value) ? value : nullptr;
}

}  // namespace

TableWriter::TableWriter(std::ostream& out, WriterOptions options)
    : out_(out), exactBytes_(options.exactBytes), header_(options.header), width_(options.width) {
    const ClassView* view = nullptr;
    for (const std::string& name : options.classes) {
        if ((view = FindClassView(name)) != nullptr) break;
    }
    if (options.properties.empty() && view) {
        for (const TableColumn& shown : view->columns) AddColumn(shown);
        return;
    }
    names_ = options.properties.empty() ? WrittenPropertyNames(options.classes)
                                        : std::move(options.properties);
    for (const std::string& name : names_) AddColumn(TableColumn{name, name});
}

void TableWriter::AddColumn(const TableColumn& shown) {
    columns_.push_back(Column{shown, IsNumberColumn(shown)});
}

std::string TableWriter::Cell(const Column& column, const NZORHVK20::ICIMInstance& instance,
                              bool last) const {
    const TableColumn& shown = column.shown;
    if (shown.form == ECellForm::kStateLetter) {
        const TCIMValue* state = IntegerProperty(instance, shown.property);
        if (!state) return "-";
        const std::string_view letter = ValueNameOf(kStateLetters, *IntegerValue(*state));
        return letter.empty() ? std::to_string(*IntegerValue(*state)) : std::string(letter);
    }
    if (shown.form == ECellForm::kHundredths) {
        const TCIMValue* value = IntegerProperty(instance, shown.property);
        if (!value) return "-";
        const std::uint64_t hundredths = *IntegerValue(*value);
        const std::string fraction = std::to_string(hundredths % 100);
        return std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") +
               fraction;
    }
    if (shown.form == ECellForm::kCpuTime) {
        const TCIMValue* first = IntegerProperty(instance, shown.property);
        const TCIMValue* second = IntegerProperty(instance, shown.plus);
        if (!first || !second) return "-";
        return FormatCpuTime(*IntegerValue(*first) + *IntegerValue(*second));
    }
    const TCIMValue* value = instance.FindProperty(std::string(shown.property));
    if (shown.form == ECellForm::kCommandLine &&
        !(value && value->GetType() == ECIMType::kStringArray &&
          !value->GetStringArray().empty())) {
        const TCIMValue* name = instance.FindProperty(std::string(shown.plus));
        if (!name || name->GetType() != ECIMType::kString) return "-";
        return TextCell("[" + name->GetString() + "]", last);
    }
    return value ? ValueCell(shown.property, *value, exactBytes_, last) : "-";
}

void TableWriter::Write(const NZORHVK20::ICIMInstance& instance) {
    if (columns_.empty()) {  // a class the catalog does not know: its first instance's properties
        for (const auto& property : instance.GetProperties()) names_.push_back(property.first);
        for (const std::string& name : names_) AddColumn(TableColumn{name, name});
    }
    std::vector<std::string> cells;
    cells.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i)
        cells.push_back(Cell(columns_[i], instance, i + 1 == columns_.size()));
    rows_.push_back(std::move(cells));
}

void TableWriter::WriteRow(const std::vector<std::string>& cells,
                           const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const bool last = i + 1 == cells.size();
        const std::string cell = last && width_ > 0 ? CutToWidth(cells[i], widths[i]) : cells[i];
        const std::string padding(widths[i] - std::min(widths[i], DisplayWidth(cell)), ' ');
        if (i > 0) line += ' ';
        if (columns_[i].rightAligned) {
            line += padding + cell;
        } else {
            line += cell;
            if (!last) line += padding;  // no trailing blanks after the last column
        }
    }
    line.erase(line.find_last_not_of(' ') + 1);  // an empty last cell leaves no blank behind
    out_ << line << '\n';
}

void TableWriter::Finish() {
    std::vector<std::string> header;
    std::vector<std::size_t> widths;
    for (const Column& column : columns_) {
        header.emplace_back(EscapeTerminalText(column.shown.header));
        widths.push_back(header_ ? DisplayWidth(header.back()) : 0);
    }
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    if (width_ > 0 && !widths.empty()) {
        // What the columns before the last one take, their blanks included.
        std::size_t before = 0;
        for (std::size_t i = 0; i + 1 < widths.size(); ++i) before += widths[i] + 1;
        widths.back() = std::min(widths.back(), before < width_ ? width_ - before : 1);
    }
    if (header_ && !columns_.empty()) WriteRow(header, widths);
    for (const auto& row : rows_) WriteRow(row, widths);
    rows_.clear();
    out_.flush();
}

}  // namespace hvk::runner
