/*
 * Writes instances as JSON, either as one array or as one object a line. There are two paths to
 * the same bytes: Write normally appends text straight to a reused buffer, and falls back to
 * building a JSON tree when property names are repeated or not valid UTF-8. ValueToJson and
 * AppendValue are the two halves of that promise, so a change to how a type is written has to be
 * made in both. Finish must come last, since it closes the array and empties the block buffer.
 */
#include "runner/JsonWriter.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "host/TextSanitize.h"
#include "runner/PropertySelection.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;
using NZORHVK20::TCIMValue;
using NZORHVK20::ToValidUtf8;

namespace {

// The tree's counterpart of AppendValue. A datetime leaves the switch by break and becomes a
// string at the end, which also gives the function a return after the switch.
nlohmann::ordered_json ValueToJson(const TCIMValue& value) {
    switch (value.GetType()) {
        case ECIMType::kUInt16:
            return value.GetUInt16();
        case ECIMType::kUInt32:
            return value.GetUInt32();
        case ECIMType::kUInt64:
            return value.GetUInt64();
        case ECIMType::kString:
            return ToValidUtf8(value.GetString());
        case ECIMType::kBoolean:
            return value.GetBoolean();
        case ECIMType::kSInt16:
            return value.GetSInt16();
        case ECIMType::kUInt16Array:
            return value.GetUInt16Array();
        case ECIMType::kDateTime:
            break;
        case ECIMType::kStringArray: {
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (const std::string& item : value.GetStringArray())
                items.push_back(ToValidUtf8(item));
            return items;
        }
    }
    return value.GetDateTime().ToString();
}

std::string Dump(const nlohmann::ordered_json& json) {
    // The text is valid UTF-8 already; replace keeps dump from ever throwing.
    std::string text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    EscapeJsonDelAndC1(text);
    return text;
}

void AppendNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room. It writes no terminating zero, hence the length taken from the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Must give the same text as dumping ValueToJson: no blanks, so a list of 1 and 2 is [1,2] and an
// empty one is [].
void AppendValue(std::string& out, const TCIMValue& value) {
    switch (value.GetType()) {
        case ECIMType::kUInt16:
            return AppendNumber(out, value.GetUInt16());
        case ECIMType::kUInt32:
            return AppendNumber(out, value.GetUInt32());
        case ECIMType::kUInt64:
            return AppendNumber(out, value.GetUInt64());
        case ECIMType::kString:
            return AppendJsonString(out, value.GetString());
        case ECIMType::kBoolean:
            out += value.GetBoolean() ? "true" : "false";
            return;
        case ECIMType::kSInt16:
            out += std::to_string(value.GetSInt16());
            return;
        case ECIMType::kUInt16Array: {
            out.push_back('[');
            const auto& items = value.GetUInt16Array();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out.push_back(',');
                AppendNumber(out, items[i]);
            }
            out.push_back(']');
            return;
        }
        case ECIMType::kDateTime:
            break;
        case ECIMType::kStringArray: {
            out.push_back('[');
            const auto& items = value.GetStringArray();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out.push_back(',');
                AppendJsonString(out, items[i]);
            }
            out.push_back(']');
            return;
        }
    }
    AppendJsonString(out, value.GetDateTime().ToString());
}

using TSelected = std::vector<std::pair<const std::string*, const TCIMValue*>>;

// The properties to write, as SelectProperties picks them, without copying
// names. False when two names would meet as one JSON key after repair: only
// the JSON object's own rules (first place, last value) say what is written then.
bool SelectDistinct(const NZORHVK20::ICIMInstance& instance, const std::vector<std::string>& names,
                    TSelected& selected) {
    // The entries point into the instance and into names, so they hold only during the Write call
    // that filled them; clearing keeps the capacity for the next one.
    selected.clear();
    if (names.empty()) {
        for (const auto& property : instance.GetProperties())
            selected.emplace_back(&property.first, &property.second);
    } else {
        for (const std::string& name : names) {
            // A selected name the instance lacks is left out, not written as null.
            if (const TCIMValue* value = instance.FindProperty(name))
                selected.emplace_back(&name, value);
        }
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // Two different names with bad bytes can turn into the same text once repaired, so any
        // invalid name goes to the tree.
        if (!NZORHVK20::IsValidUtf8(*selected[i].first)) return false;
        // Valid names are unchanged by repair, so comparing their bytes is enough. A name selected
        // twice ends up here as well.
        for (std::size_t j = 0; j < i; ++j)
            if (*selected[j].first == *selected[i].first) return false;
    }
    return true;
}

}  // namespace

nlohmann::ordered_json InstanceToJson(const NZORHVK20::ICIMInstance& instance,
                                      const std::vector<std::string>& properties) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["class"] = ToValidUtf8(instance.GetClassName());
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [name, value] : SelectProperties(instance, properties)) {
        // Assigning by key is what settles a repeated name: the first use fixes its place and the
        // last use its value.
        values[ToValidUtf8(name)] = ValueToJson(*value);
    }
    object["properties"] = std::move(values);
    return object;
}

JsonWriter::JsonWriter(std::ostream& out, std::vector<std::string> properties, bool lines,
                       bool blocks)
    : out_(out),
      properties_(std::move(properties)),
      lines_(lines),
      blocks_(lines && blocks ? std::make_unique<BlockOutput>(out) : nullptr) {}

// Built straight into one reused buffer: the same bytes as dumping
// InstanceToJson and then EscapeJsonDelAndC1, without a JSON tree or an
// allocation per instance (a run over 5000 processes takes about a tenth less
// than through the tree).
void JsonWriter::Write(const NZORHVK20::ICIMInstance& instance) {
    text_.clear();
    // The separator goes before an instance because nobody knows yet whether another follows. Two
    // instances a and b give "[\na", then ",\nb", and Finish adds "\n]\n".
    if (!lines_) text_.append(first_ ? "[\n" : ",\n");
    if (SelectDistinct(instance, properties_, selected_)) {
        text_.append("{\"class\":");
        AppendJsonString(text_, instance.GetClassName());
        text_.append(",\"properties\":{");
        for (std::size_t i = 0; i < selected_.size(); ++i) {
            if (i > 0) text_.push_back(',');
            AppendJsonString(text_, *selected_[i].first);
            text_.push_back(':');
            AppendValue(text_, *selected_[i].second);
        }
        text_.append("}}");
    } else {
        text_.append(Dump(InstanceToJson(instance, properties_)));
    }
    if (lines_) text_.push_back('\n');
    first_ = false;
    // BlockOutput then decides when the line goes out; without it every instance is written and
    // flushed here.
    if (blocks_) return blocks_->Append(text_);
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    out_.flush();
}

void JsonWriter::Finish() {
    if (blocks_) blocks_->Flush();
    // With no instance written the opening bracket is still missing, so the whole empty array is
    // written at once.
    if (!lines_) out_ << (first_ ? "[]\n" : "\n]\n");
    out_.flush();
}

}  // namespace hvk::runner
