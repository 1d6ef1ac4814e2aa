// Values of parameters and fields, their conversions, and the lookup of both by name.
#include "ibx/IBX.h"

#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ibx {

namespace {

// Upper-cases byte by byte. The cast to unsigned char keeps bytes above 127 from reaching
// std::toupper as negative values.
std::string upper(std::string s)
{
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string &s) { return rtl::Trim(s); }

// Characters allowed in an unquoted parameter name after the colon: letters, digits, '_' and '$'.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Copies SQL text for the server, turning each ":NAME" into a '?' marker and collecting the
// names in order. Quoted texts, quoted names and comments are copied untouched.
void scanParams(const std::string &text, std::string &serverText, std::vector<std::string> &names)
{
    serverText.clear();
    names.clear();
    // For "A = :id AND B = ':x'" the server text becomes "A = ? AND B = ':x'" and names holds
    // "ID". An unquoted name is upper-cased, while :"Id" in double quotes keeps its case. An
    // unterminated quote or comment copies the rest of the text as is.
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        size_t end = i + 1;
        if (c == '\'' || c == '"') {
            end = text.find(c, i + 1);
            end = end == std::string::npos ? text.size() : end + 1;
        } else if (text.compare(i, 2, "--") == 0) {
            end = text.find('\n', i);
            end = end == std::string::npos ? text.size() : end + 1;
        } else if (text.compare(i, 2, "/*") == 0) {
            end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
        } else if (c == ':' && i + 1 < text.size()) {
            std::string name;
            size_t j = i + 1;
            if (text[j] == '"') {
                const size_t close = text.find('"', j + 1);
                if (close != std::string::npos) {
                    name = text.substr(j + 1, close - j - 1);
                    j = close + 1;
                }
            } else {
                while (j < text.size() && nameChar(text[j])) ++j;
                name = text.substr(i + 1, j - i - 1);
                for (auto &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            // A colon with no name after it, such as the first of "::" or one before an unclosed
            // double quote, is copied through as a plain character.
            if (!name.empty()) {
                names.push_back(name);
                serverText += '?';
                i = j;
                continue;
            }
        }
        serverText.append(text, i, end - i);
        i = end;
    }
}

// The value is first rounded to whole seconds, so 10:59:59.6 shows as 11:00:00. The output is
// day/month/year and hh:mm:ss. A Timestamp at midnight shows only its date, a Date only its date,
// and a Time only its time.
std::string formatDateTime(const TIBValue &v)
{
    // To the second, as the value is shown; a time of day alone has no date.
    const rtl::TDateTimeParts p = rtl::DecodeDateTime(std::round(v.number * 86400.0) / 86400.0);
    const bool hasTime = p.Hour != 0 || p.Minute != 0 || p.Second != 0;
    char date[32] = "", time[16] = "";
    if (v.kind != TIBValue::Time) std::snprintf(date, sizeof date, "%02d/%02d/%04d", p.Day, p.Month, p.Year);
    if (v.kind == TIBValue::Time || (v.kind == TIBValue::Timestamp && hasTime))
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", p.Hour, p.Minute, p.Second);
    if (!*date) return time;
    if (!*time) return date;
    return std::string(date) + " " + time;
}

// Writes value * 10^scale as exact decimal text. For example, 12345 at scale -2 gives "123.45".
// For 5 at scale -3 the digits are padded to "0005" and become "0.005". For 7 at scale 2 the
// result is "700", while 0 stays "0". Negating through unsigned long long keeps the smallest int64
// representable.
std::string formatScaled(std::int64_t value, int scale)
{
    if (scale >= 0) {
        std::string s = std::to_string(value);
        return value == 0 ? s : s + std::string(static_cast<size_t>(scale), '0');
    }
    const bool negative = value < 0;
    std::string digits = std::to_string(negative ? -static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value));
    const size_t places = static_cast<size_t>(-scale);
    if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
    digits.insert(digits.size() - places, ".");
    return (negative ? "-" : "") + digits;
}

// Goes through double, so integers beyond 2^53 lose their last exact digits.
double scaledToDouble(std::int64_t value, int scale) { return static_cast<double>(value) * std::pow(10.0, scale); }

// Returned by reference for a field with no current value, so Value never needs a temporary.
const TIBValue kNullValue{};

} // namespace

EIBError::EIBError(const std::string &message, int sqlCode, long ibErrorCode)
    : rtl::Exception(message), sqlCode_(sqlCode), ibErrorCode_(ibErrorCode)
{
}

void TIBParam::SetAsString(const std::string &value) { value_ = TIBValue{TIBValue::Text, value}; }
void TIBParam::SetAsInteger(int value) { SetAsInt64(value); }
void TIBParam::SetAsInt64(std::int64_t value)
{
    value_ = TIBValue{};
    value_.kind = TIBValue::Integer;
    value_.integer = value;
}
void TIBParam::SetAsDouble(double value)
{
    value_ = TIBValue{};
    value_.kind = TIBValue::Float;
    value_.number = value;
}
void TIBParam::SetAsDateTime(TDateTime value)
{
    value_ = TIBValue{};
    value_.kind = TIBValue::Timestamp;
    value_.number = value;
}
// trunc drops the time of day, so 45000.75 is stored as Date 45000.
void TIBParam::SetAsDate(TDateTime value)
{
    SetAsDateTime(std::trunc(value));
    value_.kind = TIBValue::Date;
}
// Only the fraction is kept, so 45000.75 is stored as Time 0.75, which is 18:00.
void TIBParam::SetAsTime(TDateTime value)
{
    SetAsDateTime(value - std::trunc(value));
    value_.kind = TIBValue::Time;
}
void TIBParam::SetAsBoolean(bool value)
{
    value_ = TIBValue{};
    value_.kind = TIBValue::Boolean;
    value_.integer = value ? 1 : 0;
}
void TIBParam::Clear() { value_ = TIBValue{}; }


// Reads from the owning statement's current row. With no row, or an index past the row's end, it
// returns the shared null value.
const TIBValue &TIBField::Value() const
{
    const auto *row = owner_->currentRow();
    if (!row || index_ >= static_cast<int>(row->size())) return kNullValue;
    return (*row)[index_];
}

bool TIBField::IsNull() const { return Value().kind == TIBValue::Null; }

std::string TIBField::AsString() const
{
    const TIBValue &v = Value();
    switch (v.kind) {
    case TIBValue::Null: return {};
    case TIBValue::Text: return v.text;
    case TIBValue::Integer: return formatScaled(v.integer, v.scale);
    case TIBValue::Float: {
        char buf[64];
        // %.15g gives at most 15 significant digits, so 0.1 prints as "0.1" rather than its full
        // binary expansion.
        std::snprintf(buf, sizeof buf, "%.15g", v.number);
        return buf;
    }
    case TIBValue::Boolean: return v.integer ? "True" : "False";
    case TIBValue::Timestamp:
    case TIBValue::Date:
    case TIBValue::Time: return formatDateTime(v);
    }
    return {};
}

std::string TIBField::AsAnsiString() const { return rtl::AnsiRoundTrip(AsString()); }

std::int64_t TIBField::AsInt64() const
{
    const TIBValue &v = Value();
    switch (v.kind) {
    case TIBValue::Null: return 0;
    // A scaled value is rounded half away from zero via double. For example, 12345 at scale -2 is
    // 123.45, which gives 123, and 250 at scale -2 is 2.5, which gives 3.
    case TIBValue::Integer: return v.scale == 0 ? v.integer : std::llround(scaledToDouble(v.integer, v.scale));
    case TIBValue::Boolean: return v.integer;
    case TIBValue::Float:
    case TIBValue::Timestamp:
    case TIBValue::Date:
    case TIBValue::Time: return std::llround(v.number);
    case TIBValue::Text: {
        const std::string t = trimmed(v.text);
        long long out = 0;
        char *end = nullptr;
        errno = 0;
        out = std::strtoll(t.c_str(), &end, 10);
        // The whole trimmed text must be a base-10 integer. Empty text, trailing characters as in
        // "12a", or an out-of-range value that sets errno throw EConvertError.
        if (t.empty() || *end || errno) throw rtl::EConvertError("'" + v.text + "' is not a valid integer value");
        return out;
    }
    }
    return 0;
}

int TIBField::AsInteger() const
{
    const TIBValue &v = Value();
    // Text goes through StrToInt. Every other kind is narrowed from AsInt64 by static_cast, with
    // no range check here.
    if (v.kind == TIBValue::Text) return rtl::StrToInt(trimmed(v.text));
    return static_cast<int>(AsInt64());
}

double TIBField::AsDouble() const
{
    const TIBValue &v = Value();
    switch (v.kind) {
    case TIBValue::Null: return 0;
    case TIBValue::Integer:
    case TIBValue::Boolean: return scaledToDouble(v.integer, v.scale);
    case TIBValue::Text: {
        const std::string t = trimmed(v.text);
        char *end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        if (t.empty() || *end) throw rtl::EConvertError("'" + v.text + "' is not a valid floating point value");
        return d;
    }
    // Covers Float and the three date kinds, all of which hold their value in number.
    default: return v.number;
    }
}

TDateTime TIBField::AsDateTime() const
{
    const TIBValue &v = Value();
    switch (v.kind) {
    case TIBValue::Null: return 0;
    case TIBValue::Timestamp:
    case TIBValue::Date:
    case TIBValue::Time: return v.number;
    // Any non-date kind, text included, throws; the message shows the value as AsString renders
    // it.
    default: throw rtl::EConvertError("'" + AsString() + "' is not a valid date and time");
    }
}

bool TIBField::AsBoolean() const
{
    const TIBValue &v = Value();
    switch (v.kind) {
    case TIBValue::Null: return false;
    case TIBValue::Boolean:
    case TIBValue::Integer: return v.integer != 0;
    case TIBValue::Text: {
        const std::string t = upper(trimmed(v.text));
        // Matched after trimming and upper-casing, so " true " and "t" both count as true.
        if (t == "TRUE" || t == "T" || t == "1") return true;
        if (t == "FALSE" || t == "F" || t == "0") return false;
        throw rtl::EConvertError("'" + v.text + "' is not a valid boolean value");
    }
    // Float and the date kinds count as true when nonzero.
    default: return v.number != 0;
    }
}

// Re-parses only when the SQL text or ParamCheck changed. The flag is folded into the cache key,
// so toggling it on unchanged text still re-parses. With ParamCheck off the text goes to the
// server unchanged and the parameter list ends up empty.
void TIBStatement::parseParams()
{
    const std::string text = SQL.Text();
    const std::string key = (ParamCheck ? "1" : "0") + text;
    if (key == parsedText_) return;
    parsedText_ = key;
    paramSlots_.clear();
    std::vector<std::string> names;
    if (ParamCheck) scanParams(text, serverText_, names);
    else serverText_ = text;
    // Values already set survive a change of text for the names that remain.
    std::vector<std::unique_ptr<TIBParam>> old;
    old.swap(params_);
    // Each distinct name gets one TIBParam, and repeats share it. ":A + :A" gives params_ {A} and
    // paramSlots_ {0, 0}: one slot per '?' marker, in order. A name that existed before reuses its
    // old object and value; a new name starts empty.
    for (const std::string &name : names) {
        auto found = std::find_if(params_.begin(), params_.end(), [&](const auto &p) { return p->name_ == name; });
        if (found == params_.end()) {
            auto kept = std::find_if(old.begin(), old.end(), [&](const auto &p) { return p && p->name_ == name; });
            params_.push_back(kept != old.end() ? std::move(*kept) : std::unique_ptr<TIBParam>(new TIBParam(name)));
            found = params_.end() - 1;
        }
        paramSlots_.push_back(static_cast<int>(found - params_.begin()));
    }
}

TIBParam &TIBStatement::ParamByName(const std::string &name)
{
    parseParams();
    std::string key = name;
    if (!key.empty() && key[0] == ':') key.erase(0, 1);
    key = upper(key);
    for (auto &p : params_)
        if (p->name_ == key || upper(p->name_) == key) return *p;
    throw EIBError("Parameter \"" + name + "\" not found");
}

int TIBStatement::ParamCount()
{
    // Parsing first keeps the count in step with the current SQL text.
    parseParams();
    return static_cast<int>(params_.size());
}

TIBParam &TIBStatement::Params(int index)
{
    // Indexes follow first appearance in the text, so a repeated name occupies one index.
    parseParams();
    if (index < 0 || index >= static_cast<int>(params_.size())) throw EIBError("Parameter index " + std::to_string(index) + " out of range");
    return *params_[index];
}

TIBField &TIBStatement::Fields(int index)
{
    // Needs no parse; fields_ is filled by Prepare, so it is empty until then.
    if (index < 0 || index >= FieldCount()) throw EIBError("Field index " + std::to_string(index) + " out of range");
    return fields_[index];
}

TIBField *TIBStatement::FindField(const std::string &name)
{
    // Case-insensitive; the first matching column wins. FindField returns null on no match, while
    // FieldByName throws.
    const std::string key = upper(name);
    for (auto &f : fields_)
        if (upper(f.name_) == key) return &f;
    return nullptr;
}

TIBField &TIBStatement::FieldByName(const std::string &name)
{
    if (TIBField *f = FindField(name)) return *f;
    throw EIBError("Field \"" + name + "\" not found");
}

} // namespace ibx
