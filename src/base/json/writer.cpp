/*
 * Turns a Value tree into JSON text. The public encoders differ in the Layout they choose and in
 * who owns the buffer; one loop, Write, does the walking and passes scalars to AppendScalar. The
 * first value that cannot be written ends the walk with its error. SortKeys stands apart: it
 * reorders the members of one object and writes no text.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <numeric>

namespace sv::base::json {

namespace {

// The defaults give the compact form. The views own nothing, so their texts must outlive the Write
// call; prefix and unit are read only when indent is set.
struct Layout {
    bool indent = false;
    std::string_view prefix;
    std::string_view unit;
    std::string_view colon = ":";
    std::string_view comma = ",";
};

void NewLine(std::string& out, const Layout& l, size_t depth) {
    out += '\n';
    out.append(l.prefix);
    for (size_t i = 0; i < depth; ++i) out.append(l.unit);
}

// Writes one scalar; containers are handled by the caller's loop.
Status AppendScalar(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            return Ok();
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return Ok();
        case Value::value_t::number_integer:
            AppendInt(out, v.get<int64_t>());
            return Ok();
        case Value::value_t::number_unsigned:
            AppendUint(out, v.get<uint64_t>());
            return Ok();
        case Value::value_t::number_float: {
            double f = v.get<double>();
            if (!AppendFloat(out, f)) return Fail(UnsupportedFloat(f));
            return Ok();
        }
        case Value::value_t::string:
            AppendString(out, v.get_ref<const std::string&>());
            return Ok();
        case Value::value_t::binary:
            return Fail(Error("json: unsupported type: binary"));
        default:
            return Fail(Error("json: unsupported type"));
    }
}

// Iterative, so that deeply nested input read from outside cannot exhaust the stack.
Status Write(std::string& out, const Value& root, const Layout& l) {
    // An open object or list; v points into the caller's tree, which must stay unchanged during
    // the walk.
    struct Frame {
        const Value* v;
        size_t next;  // index of the next element
    };
    std::vector<Frame> stack;
    const Value* cur = &root;
    while (true) {
        // A non-null cur is a value still to be written; null means the top frame supplies the
        // next one. For {"a":[1]} the passes write {"a": then [ then 1] and last }.
        if (cur != nullptr) {
            if (cur->is_object() || cur->is_array()) {
                bool obj = cur->is_object();
                if (cur->empty()) {
                    out += obj ? "{}" : "[]";
                } else {
                    out += obj ? '{' : '[';
                    stack.push_back({cur, 0});
                }
            } else if (auto st = AppendScalar(out, *cur); !st) {
                return st;
            }
            cur = nullptr;
        }
        if (stack.empty()) return Ok();
        Frame& f = stack.back();
        bool obj = f.v->is_object();
        size_t n = f.v->size();
        if (f.next == n) {
            // The closing frame is still on the stack, hence the minus one: the bracket lines up
            // with the line that opened it, one unit less than its elements.
            if (l.indent) NewLine(out, l, stack.size() - 1);
            out += obj ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (f.next > 0) out.append(l.comma);
        if (l.indent) NewLine(out, l, stack.size());
        if (obj) {
            const auto& member = *(f.v->get_ref<const Value::object_t&>().begin() + f.next);
            AppendString(out, member.first);
            out.append(l.colon);
            cur = &member.second;
        } else {
            cur = &f.v->get_ref<const Value::array_t&>()[f.next];
        }
        // f is still valid here, because a nested container is pushed only in the next pass.
        ++f.next;
    }
}

Result<std::string> WriteAll(const Value& v, const Layout& l) {
    std::string out;
    // On failure the partial text is dropped with out.
    SV_TRY(Write(out, v, l));
    return out;
}

}  // namespace

Result<std::string> Encode(const Value& v) { return WriteAll(v, Layout{}); }

Result<std::string> EncodeIndent(const Value& v, std::string_view prefix, std::string_view indent) {
    return WriteAll(v, Layout{.indent = true, .prefix = prefix, .unit = indent, .colon = ": "});
}

Result<std::string> EncodeSpaced(const Value& v) {
    return WriteAll(v, Layout{.indent = false, .prefix = "", .unit = "", .colon = ": ", .comma = ", "});
}

Status AppendEncoded(std::string& out, const Value& v) { return Write(out, v, Layout{}); }

Value SortKeys(Value v) {
    if (!v.is_object()) return v;
    auto& obj = v.get_ref<Value::object_t&>();
    std::vector<size_t> order(obj.size());
    std::iota(order.begin(), order.end(), size_t{0});
    auto at = [&](size_t i) -> auto& { return *(obj.begin() + i); };
    // Sorts indexes rather than members, since the ordered map's keys are const and its pairs
    // cannot be assigned. Keys b, a, C give the order 2, 1, 0, so C comes before a.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at(a).first < at(b).first; });
    Value sorted = Value::object();
    auto& dst = sorted.get_ref<Value::object_t&>();
    dst.reserve(obj.size());
    // Appends without the map's key search, which is fine as the keys come from an object and are
    // already unique. Values are moved out of v, the function's own copy.
    for (size_t i : order) dst.emplace_back(at(i).first, std::move(at(i).second));
    return sorted;
}

}  // namespace sv::base::json
