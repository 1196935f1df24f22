/*
 * Keeps the tree's maps as ordered entry lists with unique keys, and puts values into words for
 * error messages. Value::Set searches the list on each call, while MapBuilder keeps an index
 * beside it for building large maps. DisplayText descends through the whole value; TypeName and
 * KindName describe its top level only, in Go's terms.
 */
#include "config/value.h"

#include <algorithm>

#include "config/strconv.h"

namespace sv::config {

const Value* Value::Find(std::string_view key) const {
    // On a value that is not a map AsMap throws instead of giving nullptr. The returned pointer
    // aims into the entry vector, so adding an entry may invalidate it.
    for (const auto& e : AsMap())
        if (e.key == key) return &e.value;
    return nullptr;
}

void Value::Set(std::string key, Value v) {
    // A value of another kind loses what it held and starts again as an empty map.
    if (!IsMap()) v_ = Map{};
    for (auto& e : AsMap()) {
        if (e.key == key) {
            e.value = std::move(v);
            return;
        }
    }
    AsMap().push_back(Entry{std::move(key), std::move(v)});
}

void MapBuilder::Set(std::string key, Value v) {
    // The recorded place is the size before the push, which is where the new entry will land.
    // Setting a, b, a stores a at 0 and b at 1, then overwrites entry 0, so the order stays a, b.
    // key is copied here because the entry still needs it. Done moves the entries out but leaves
    // index_ filled, so a builder serves for one map.
    auto [it, added] = index_.try_emplace(key, entries_.size());
    if (added) {
        entries_.push_back(Value::Entry{std::move(key), std::move(v)});
    } else {
        entries_[it->second].value = std::move(v);
    }
}

std::string DisplayText(const Value& v) {
    // kind() casts the variant's index, so these cases hold only while the enum and the variant's
    // alternatives keep the same order.
    switch (v.kind()) {
        case Value::Kind::Null:
            return "<nil>";
        case Value::Kind::Bool:
            return v.AsBool() ? "true" : "false";
        case Value::Kind::Int:
            return std::to_string(v.AsInt());
        case Value::Kind::Uint:
            return std::to_string(v.AsUint());
        case Value::Kind::Float:
            return FormatFloatG(v.AsFloat());
        case Value::Kind::String:
            return v.AsString();
        case Value::Kind::List: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v.AsList()) {
                if (!first) out += ' ';
                first = false;
                out += DisplayText(e);
            }
            return out + "]";
        }
        case Value::Kind::Map: {
            // Maps print with their keys in order.
            std::vector<const Value::Entry*> entries;
            for (const auto& e : v.AsMap()) entries.push_back(&e);
            // Sorting pointers leaves the tree in file order and copies no values. Keys are
            // unique, so the printed order is always the same for the same content.
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
            std::string out = "map[";
            bool first = true;
            for (const auto* e : entries) {
                if (!first) out += ' ';
                first = false;
                out += e->key + ":" + DisplayText(e->value);
            }
            return out + "]";
        }
    }
    return {};
}

std::string_view TypeName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "<nil>";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
            return "int";
        case Value::Kind::Uint:
            return "uint64";
        case Value::Kind::Float:
            return "float64";
        case Value::Kind::String:
            return "string";
        case Value::Kind::List:
            return "[]interface {}";
        case Value::Kind::Map:
            return "map[string]interface {}";
    }
    return {};
}

// Only lists, maps and null have a kind name that differs from their type name; the scalars share
// the text from TypeName.
std::string_view KindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::List:
            return "slice";
        case Value::Kind::Map:
            return "map";
        case Value::Kind::Null:
            return "invalid";
        default:
            return TypeName(v);
    }
}

}  // namespace sv::config
