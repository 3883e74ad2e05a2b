// WMI's COM objects over the class providers, and rows supplied by the state directory.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <dirent.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/utf.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Every class with a provider, one line each.
const ClassProvider& (*const kProviders[])() = {
    &Win32ProcessProvider,        &Win32OperatingSystemProvider,
    &Win32ComputerSystemProvider, &Win32ProcessorProvider,
    &Win32BiosProvider,           &SoftwareLicensingProductProvider,
    &Win32PnPSignedDriverProvider,
    &Win32DiskDriveProvider,
};

// The size limit passed to ReadTextFile for a state file. When that read returns nothing,
// LoadStateRows fails with WBEM_E_PROVIDER_FAILURE.
constexpr std::size_t kStateFileLimit = 16 * 1024 * 1024;
// The type of a state-file key whose values so far are all null.
constexpr CIMTYPE kUntyped = -1;

// All ClassObjects of one query share one Schema through a const shared_ptr. The order of
// properties fixes the index of each value in every Row.
struct Schema {
    std::string className;
    std::vector<PropertyDef> properties;
};

// A null pointer becomes an empty string, so callers can convert without a separate null check.
std::u16string Wide(LPCWSTR text) {
    return text == nullptr ? std::u16string{} : std::u16string(text);
}

// Calls each accessor in kProviders in turn and returns the first entry whose name matches
// case-insensitively. Nullptr means only a state file can supply the class.
const ClassProvider* FindProvider(std::string_view className) {
    for (auto provider : kProviders) {
        const ClassProvider& entry = provider();
        if (EqualNoCase(entry.name, className)) return &entry;
    }
    return nullptr;
}

// "wmi/<Class>.json" of the state directory, the class name compared case-insensitively.
std::optional<std::string> StateRowsFile(std::string_view className) {
    // State rows live under the wmi subdirectory of StateDirectory.
    const std::string directory = StateDirectory() + "/wmi";
    DIR* dir = ::opendir(directory.c_str());
    // A missing or unreadable directory is treated the same as having no file for the class.
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // The size check rules out a bare ".json", and the substr removes the 5-character suffix.
        // For example, "win32_bios.json" matches Win32_BIOS. If two names differ only in case, the
        // first in readdir order wins.
        if (name.size() > 5 && name.ends_with(".json") &&
            EqualNoCase(name.substr(0, name.size() - 5), className)) {
            found = directory + "/" + std::string(name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Converts a JSON value to the Value kind of the declared CIM type, and gives null when there is
// no sensible conversion. For a string property, true becomes "True" and 42 becomes "42". Integer
// properties take integers, numeric strings and booleans (true gives 1). Fractional numbers and
// non-numeric strings give null.
Value FromJson(const Poco::Dynamic::Var& var, CIMTYPE type) {
    if (var.isEmpty()) return {};
    try {
        switch (type) {
            case CIM_STRING:
            case CIM_DATETIME:
                if (var.isString()) return var.extract<std::string>();
                if (var.isBoolean()) return std::string(var.convert<bool>() ? "True" : "False");
                if (var.isNumeric()) return var.convert<std::string>();
                return {};
            case CIM_BOOLEAN:
                if (var.isBoolean() || var.isNumeric()) return var.convert<bool>();
                return {};
            default:
                if (var.isInteger()) {
                    if (var.isSigned()) return var.convert<std::int64_t>();
                    // Unsigned values above INT64_MAX wrap into negative int64. ToVariant's
                    // CIM_UINT64 branch casts them back when printing.
                    return static_cast<std::int64_t>(var.convert<std::uint64_t>());
                }
                if (var.isString()) return var.convert<std::int64_t>();
                if (var.isBoolean()) return static_cast<std::int64_t>(var.convert<bool>());
                return {};
        }
    } catch (const Poco::Exception&) {
        // A conversion that throws, such as "abc" for an integer property, gives null instead of
        // failing the file.
        return {};
    }
}

// Picks the type of an inferred property from its first non-null value. Integers within int32
// range become CIM_SINT32. Larger unsigned integers become CIM_UINT64, and signed integers outside
// the range become CIM_SINT64; for example, -3000000000 gives CIM_SINT64. Strings, fractional
// numbers and nested values all become CIM_STRING.
CIMTYPE TypeOfJson(const Poco::Dynamic::Var& var) {
    if (var.isBoolean()) return CIM_BOOLEAN;
    if (var.isInteger()) {
        if (!var.isSigned()) {
            return var.convert<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
                       ? CIM_UINT64
                       : CIM_SINT32;
        }
        const auto value = var.convert<std::int64_t>();
        return value < std::numeric_limits<std::int32_t>::min() ||
                       value > std::numeric_limits<std::int32_t>::max()
                   ? CIM_SINT64
                   : CIM_SINT32;
    }
    return CIM_STRING;
}

// Rows of a state file. A class without a provider takes its properties from the file: every
// key in order of first appearance, typed by its first non-null value.
HRESULT LoadStateRows(const std::string& path, Schema& schema, bool inferSchema,
                      std::vector<Row>& rows) {
    const auto text = ReadTextFile(path, kStateFileLimit);
    if (!text) return WBEM_E_PROVIDER_FAILURE;
    Poco::JSON::Array::Ptr list;
    try {
        Poco::JSON::Parser parser;
        // A top-level value that is not an array fails the extract and is caught below.
        list = parser.parse(*text).extract<Poco::JSON::Array::Ptr>();
    } catch (const Poco::Exception&) {
        return WBEM_E_PROVIDER_FAILURE;
    } catch (const std::exception&) {
        return WBEM_E_PROVIDER_FAILURE;
    }
    if (!list) return WBEM_E_PROVIDER_FAILURE;
    std::vector<Poco::JSON::Object::Ptr> objects;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto object = list->getObject(static_cast<unsigned>(i));
        // A single element that is not an object fails the whole file, so a query never sees part
        // of a file.
        if (!object) return WBEM_E_PROVIDER_FAILURE;
        objects.push_back(object);
    }
    // Inference runs only when no provider exists. With a provider, keys that are not among its
    // properties are skipped at the continue below.
    if (inferSchema) {
        for (const auto& object : objects) {
            for (const auto& [key, value] : *object) {
                const int index = FindProperty(schema.properties, key);
                if (index < 0) {
                    schema.properties.push_back(
                        {key, value.isEmpty() ? kUntyped : TypeOfJson(value)});
                } else if (schema.properties[static_cast<std::size_t>(index)].type == kUntyped &&
                           !value.isEmpty()) {
                    schema.properties[static_cast<std::size_t>(index)].type = TypeOfJson(value);
                }
            }
        }
        // A key that is null in every row is a text property.
        for (auto& property : schema.properties) {
            if (property.type == kUntyped) property.type = CIM_STRING;
        }
    }
    for (const auto& object : objects) {
        // Keys a row lacks stay null, because every Row has one slot per schema property.
        Row row(schema.properties.size());
        for (const auto& [key, value] : *object) {
            const int index = FindProperty(schema.properties, key);
            if (index < 0) continue;
            const auto at = static_cast<std::size_t>(index);
            row[at] = FromJson(value, schema.properties[at].type);
        }
        rows.push_back(std::move(row));
    }
    return WBEM_S_NO_ERROR;
}

// These widths fit in VT_I4. Wider integers are passed to callers as decimal text.
bool IsSmallInteger(CIMTYPE type) {
    return type == CIM_SINT8 || type == CIM_UINT8 || type == CIM_SINT16 || type == CIM_UINT16 ||
           type == CIM_SINT32 || type == CIM_UINT32;
}

// Null becomes VT_NULL and bool becomes VT_BOOL. Integers of 32 bits or fewer become VT_I4. Other
// integers and all texts become a BSTR.
HRESULT ToVariant(const Value& value, CIMTYPE type, VARIANT& out) {
    VariantInit(&out);
    if (std::holds_alternative<std::monostate>(value)) {
        out.vt = VT_NULL;
        return WBEM_S_NO_ERROR;
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        out.vt = VT_BOOL;
        out.boolVal = *flag ? VARIANT_TRUE : VARIANT_FALSE;
        return WBEM_S_NO_ERROR;
    }
    std::u16string text;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (IsSmallInteger(type)) {
            out.vt = VT_I4;
            // The cast goes through uint32 so that a UINT32 value keeps its bits. For example,
            // 4294967295 is stored as lVal -1.
            out.lVal = static_cast<LONG>(static_cast<std::uint32_t>(*number));
            return WBEM_S_NO_ERROR;
        }
        // A CIM_UINT64 value stored wrapped as negative prints as unsigned again. For example,
        // INT64_MIN prints as 9223372036854775808.
        text = Utf8To16(type == CIM_UINT64 ? std::to_string(static_cast<std::uint64_t>(*number))
                                           : std::to_string(*number));
    } else {
        text = Utf8To16(std::get<std::string>(value));
    }
    // The explicit length keeps any embedded NUL characters in the text.
    out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // On failure, out stays VT_EMPTY as VariantInit left it.
    if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return WBEM_S_NO_ERROR;
}

// Holds one row. The schema and the selection mask are shared with every other object from the
// same query.
class ClassObject final : public Com::Object<IWbemClassObject, IID_IWbemClassObject> {
public:
    ClassObject(std::shared_ptr<const Schema> schema, std::shared_ptr<const std::vector<bool>> mask,
                Row row)
        : schema_(std::move(schema)), selected_(std::move(mask)), row_(std::move(row)) {}

    // The lookup is case-insensitive. The type and a flavor of 0 are reported even for properties
    // the query did not select. A null pVal only asks for the type.
    HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
        if (wszName == nullptr) return WBEM_E_INVALID_PARAMETER;
        const int index = FindProperty(schema_->properties, Utf16To8(Wide(wszName)));
        if (index < 0) return WBEM_E_NOT_FOUND;
        const auto at = static_cast<std::size_t>(index);
        const CIMTYPE type = schema_->properties[at].type;
        if (pType != nullptr) *pType = type;
        if (plFlavor != nullptr) *plFlavor = 0;
        if (pVal == nullptr) return WBEM_S_NO_ERROR;
        // A property the query did not select reads as null, as WMI's partial objects do.
        static const Value kNull;
        return ToVariant((*selected_)[at] ? row_[at] : kNull, type, *pVal);
    }

private:
    std::shared_ptr<const Schema> schema_;
    std::shared_ptr<const std::vector<bool>> selected_;
    Row row_;
};

// Owns one reference to each object and releases them in its destructor. Next hands out extra
// references that the caller must release.
class Enumerator final : public Com::Object<IEnumWbemClassObject, IID_IEnumWbemClassObject> {
public:
    Enumerator(std::string className, std::vector<IWbemClassObject*> objects)
        : className_(std::move(className)), objects_(std::move(objects)) {}

    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return WBEM_S_NO_ERROR;
    }

    // The timeout is ignored. With 5 objects, Next(3) twice returns 3 objects with
    // WBEM_S_NO_ERROR, then 2 with WBEM_S_FALSE. After that, every call returns 0 with
    // WBEM_S_FALSE.
    HRESULT Next(LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
        if (apObjects == nullptr || puReturned == nullptr) return WBEM_E_INVALID_PARAMETER;
        *puReturned = 0;
        // The fault check runs before any object is handed out, after *puReturned has already been
        // zeroed.
        if (auto error = Faults::Check("Next", className_)) return static_cast<HRESULT>(*error);
        // The mutex keeps position_ consistent when several threads call Next or Reset.
        std::lock_guard lock(mutex_);
        ULONG returned = 0;
        while (returned < uCount && position_ < objects_.size()) {
            IWbemClassObject* object = objects_[position_++];
            object->AddRef();
            apObjects[returned++] = object;
        }
        *puReturned = returned;
        return returned == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    // The destructor is private, so the object ends only through Release.
    ~Enumerator() override {
        for (auto* object : objects_) object->Release();
    }

    std::string className_;
    std::mutex mutex_;
    std::vector<IWbemClassObject*> objects_;
    std::size_t position_ = 0;
};

// The steps run in a fixed order: parse, fault check, find a source, build the schema, load state
// rows, Bind, then fetch provider rows. Finally the rows are filtered by WHERE and wrapped in
// objects.
HRESULT RunQuery(const std::string& text, IEnumWbemClassObject** ppEnum) {
    Query query;
    if (auto hr = ParseQuery(text, query); FAILED(hr)) return hr;
    if (auto error = Faults::Check("ExecQuery", query.className)) {
        return static_cast<HRESULT>(*error);
    }
    const ClassProvider* provider = FindProvider(query.className);
    const auto stateFile = StateRowsFile(query.className);
    // A class is known only if it has a provider, a state file, or both.
    if (provider == nullptr && !stateFile) return WBEM_E_INVALID_CLASS;

    auto schema = std::make_shared<Schema>();
    std::vector<Row> rows;
    // The provider's spelling of the class name is used, not the query's.
    if (provider != nullptr) {
        schema->className = provider->name;
        schema->properties = provider->properties;
    } else {
        schema->className = query.className;
    }
    if (stateFile) {
        // A state file replaces the provider's live rows entirely. Its keys define the properties
        // only when there is no provider.
        if (auto hr = LoadStateRows(*stateFile, *schema, provider == nullptr, rows); FAILED(hr)) {
            return hr;
        }
    }
    auto selected = std::make_shared<std::vector<bool>>();
    std::vector<bool> wanted;
    // Bind comes after inference so that a query can name properties inferred from the file.
    if (auto hr = Bind(query, schema->properties, *selected, wanted); FAILED(hr)) return hr;
    // Reaching here without a state file means a provider exists, by the check above. A provider
    // with null rows yields no rows.
    if (!stateFile && provider->rows != nullptr) rows = provider->rows(wanted);

    std::vector<IWbemClassObject*> objects;
    for (auto& row : rows) {
        // Pads short rows with nulls, and cuts long ones, so that indexes from Bind are valid for
        // every row.
        row.resize(schema->properties.size());
        if (query.where && !Matches(*query.where, schema->properties, row)) continue;
        objects.push_back(new ClassObject(schema, selected, std::move(row)));
    }
    *ppEnum = new Enumerator(schema->className, std::move(objects));
    return WBEM_S_NO_ERROR;
}

class Services final : public Com::Object<IWbemServices, IID_IWbemServices> {
public:
    HRESULT ExecQuery(BSTR strQueryLanguage, BSTR strQuery, LONG, IWbemContext*,
                      IEnumWbemClassObject** ppEnum) override {
        if (ppEnum == nullptr || strQueryLanguage == nullptr || strQuery == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *ppEnum = nullptr;
        // The language name is compared case-insensitively, so "wql" is accepted.
        if (!EqualNoCase(Utf16To8(Wide(strQueryLanguage)), "WQL")) {
            return WBEM_E_INVALID_QUERY_TYPE;
        }
        return RunQuery(Utf16To8(Wide(strQuery)), ppEnum);
    }

    HRESULT ExecNotificationQueryAsync(BSTR strQueryLanguage, BSTR strQuery, LONG, IWbemContext*,
                                       IWbemObjectSink* pResponseHandler) override {
        if (strQueryLanguage == nullptr || strQuery == nullptr || pResponseHandler == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        if (!EqualNoCase(Utf16To8(Wide(strQueryLanguage)), "WQL")) {
            return WBEM_E_INVALID_QUERY_TYPE;
        }
        return SubscribeEvents(Utf16To8(Wide(strQuery)), pResponseHandler);
    }

    HRESULT CancelAsyncCall(IWbemObjectSink* pSink) override {
        if (pSink == nullptr) return WBEM_E_INVALID_PARAMETER;
        return CancelEvents(pSink);
    }
};

// "ROOT\CIMV2", also with a "\\.\" or "\\localhost\" server prefix and forward slashes.
bool IsKnownNamespace(std::string name) {
    // For example, "//./root/cimv2" becomes "\\.\root\cimv2", and removing the prefix leaves
    // "root\cimv2". Any other server name fails. At most one prefix is removed, and only when
    // something follows it.
    std::replace(name.begin(), name.end(), '/', '\\');
    for (const char* prefix : {"\\\\.\\", "\\\\localhost\\"}) {
        const std::string_view p = prefix;
        if (name.size() > p.size() && EqualNoCase(std::string_view(name).substr(0, p.size()), p)) {
            name.erase(0, p.size());
            break;
        }
    }
    return EqualNoCase(name, "ROOT\\CIMV2");
}

class Locator final : public Com::Object<IWbemLocator, IID_IWbemLocator> {
public:
    // Only the resource name is used. User, password, locale, flags, authority and context are
    // ignored.
    HRESULT ConnectServer(BSTR strNetworkResource, BSTR, BSTR, BSTR, LONG, BSTR, IWbemContext*,
                          IWbemServices** ppNamespace) override {
        if (ppNamespace == nullptr || strNetworkResource == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *ppNamespace = nullptr;
        const std::string name = Utf16To8(Wide(strNetworkResource));
        // The fault check runs before the namespace is validated, so an injected error wins even
        // for a bad namespace.
        if (auto error = Faults::Check("ConnectServer", name)) return static_cast<HRESULT>(*error);
        if (!IsKnownNamespace(name)) return WBEM_E_INVALID_NAMESPACE;
        Com::NoteSecurityInUse();
        *ppNamespace = new Services();
        return WBEM_S_NO_ERROR;
    }
};

}  // namespace

// Each call makes its own schema copy and an all-true mask, so every property of the row reads
// back. The row is padded or cut to the property count.
IWbemClassObject* NewClassObject(const ClassProvider& provider, Row row) {
    auto schema = std::make_shared<Schema>();
    schema->className = provider.name;
    schema->properties = provider.properties;
    auto mask = std::make_shared<std::vector<bool>>(provider.properties.size(), true);
    row.resize(provider.properties.size());
    return new ClassObject(std::move(schema), std::move(mask), std::move(row));
}

HRESULT CreateLocator(REFIID riid, void** ppv) {
    auto* locator = new Locator();
    // QueryInterface adds the caller's reference, and the Release below drops the one new gave. If
    // QueryInterface fails, the locator is therefore freed.
    const HRESULT hr = locator->QueryInterface(riid, ppv);
    locator->Release();
    return hr;
}

}  // namespace WinApi::Wmi
