// The WQL subset: SELECT list FROM class [WHERE condition].

#include <cctype>
#include <charconv>
#include <limits>

#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Lowers through unsigned char because std::tolower needs a value that fits in unsigned char, and
// bytes above 127 would be negative as plain char.
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// One lexical unit. Kind End is the sentinel that Tokenize appends after the last real token. text
// holds names, unescaped string contents and symbol spellings, and integer is set only for Integer
// tokens.
struct Token {
    enum class Kind { End, Name, Text, Integer, Symbol } kind = Kind::End;
    std::string text;
    std::int64_t integer = 0;
};

// A name starts with a letter or an underscore and may go on with digits, so "Win32_BIOS" is one
// name while "1abc" lexes as the integer 1 followed by the name "abc".
bool IsNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits the text into tokens; false on a character or literal that WQL does not have.
bool Tokenize(std::string_view text, std::vector<Token>& tokens) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        Token token;
        if (IsNameStart(c)) {
            const std::size_t start = i;
            while (i < text.size() && IsNameChar(text[i])) ++i;
            token.kind = Token::Kind::Name;
            token.text = std::string(text.substr(start, i - start));
        } else if (c == '"' || c == '\'') {
            // Skips the opening quote. Either quote character starts a string, but only the same
            // character closes it, so 'it"s' stays one text token.
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == c) {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash escapes the next character ("\\", "\"").
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                // The character after a backslash is stored as it is, so "a\"b" yields a"b. The
                // surrounding quotes never go into token.text.
                token.text.push_back(text[i]);
                ++i;
            }
            // An unterminated string rejects the whole query.
            if (!closed) return false;
            token.kind = Token::Kind::Text;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '-' && i + 1 < text.size() &&
                    std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            // A minus counts as a sign only when a digit follows it directly. "- 5" and "-x" fall
            // through to the symbol table, which has no '-', and so fail.
            const std::size_t start = i;
            ++i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            const auto [end, error] =
                std::from_chars(text.data() + start, text.data() + i, token.integer);
            // from_chars reports result_out_of_range for values beyond int64, such as
            // 9223372036854775808, so an overflowing literal rejects the query instead of
            // wrapping.
            if (error != std::errc{} || end != text.data() + i) return false;
            token.kind = Token::Kind::Integer;
        } else {
            // The two-character operators come before the one-character ones so that "<=" is not
            // read as "<" followed by "=". The first prefix that matches wins.
            static const char* const kSymbols[] = {"<=", ">=", "!=", "<>", "=", "<",
                                                   ">",  ",",  "*",  "(",  ")"};
            token.kind = Token::Kind::Symbol;
            for (const char* symbol : kSymbols) {
                if (text.substr(i).starts_with(symbol)) {
                    token.text = symbol;
                    break;
                }
            }
            // No symbol matched, for example ';' or '-', so this character is not part of WQL.
            if (token.text.empty()) return false;
            i += token.text.size();
        }
        tokens.push_back(std::move(token));
    }
    // The End sentinel lets the parser Peek without bounds checks, because Take never moves past
    // it.
    tokens.push_back(Token{});
    return true;
}

// Recursive-descent parser over the token list. Precedence runs from loosest to tightest as OR,
// AND, NOT or parentheses, then comparison, so "a=1 or b=2 and c=3" builds Or(a=1, And(b=2, c=3)).
// Both binary operators associate to the left.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // Fills query in grammar order and returns false at the first mismatch, which can leave query
    // partly filled. The final End check rejects trailing tokens, as in "SELECT * FROM c x".
    bool Parse(Query& query) {
        if (!Keyword("select")) return false;
        if (Symbol("*")) {
            query.all = true;
        } else {
            do {
                // Reserved words cannot be property names, so "SELECT from FROM c" fails here.
                if (Peek().kind != Token::Kind::Name || IsReserved(Peek().text)) return false;
                query.selected.push_back(Take().text);
            } while (Symbol(","));
        }
        if (!Keyword("from")) return false;
        if (Peek().kind != Token::Kind::Name || IsReserved(Peek().text)) return false;
        query.className = Take().text;
        if (Keyword("where")) {
            query.where = Or();
            if (!query.where) return false;
        }
        return Peek().kind == Token::Kind::End;
    }

private:
    // The match ignores case, so "Where" and "NULL" are reserved as well.
    static bool IsReserved(std::string_view word) {
        for (const char* reserved :
             {"select", "from", "where", "and", "or", "not", "null", "is", "true", "false"}) {
            if (EqualNoCase(word, reserved)) return true;
        }
        return false;
    }

    const Token& Peek() const { return tokens_[position_]; }
    // Returns a copy and does not advance past End, so calling Take again at the end keeps
    // yielding End.
    Token Take() {
        Token token = tokens_[position_];
        if (token.kind != Token::Kind::End) ++position_;
        return token;
    }
    // Keywords are Name tokens compared without regard to case, while Symbol requires the exact
    // symbol text.
    bool Keyword(std::string_view word) {
        if (Peek().kind == Token::Kind::Name && EqualNoCase(Peek().text, word)) {
            Take();
            return true;
        }
        return false;
    }
    bool Symbol(std::string_view symbol) {
        if (Peek().kind == Token::Kind::Symbol && Peek().text == symbol) {
            Take();
            return true;
        }
        return false;
    }

    // Builds a node that owns both children. A Not node uses only left.
    std::unique_ptr<Condition> Join(Condition::Kind kind, std::unique_ptr<Condition> left,
                                    std::unique_ptr<Condition> right) {
        auto node = std::make_unique<Condition>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    // Returns nullptr when any operand fails, so a missing operand after "or" fails the whole
    // parse.
    std::unique_ptr<Condition> Or() {
        auto left = And();
        while (left && Keyword("or")) {
            auto right = And();
            if (!right) return nullptr;
            left = Join(Condition::Kind::Or, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Condition> And() {
        auto left = Unary();
        while (left && Keyword("and")) {
            auto right = Unary();
            if (!right) return nullptr;
            left = Join(Condition::Kind::And, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Condition> Unary() {
        // Caps the nesting of NOT and parentheses at 64 levels, so deeply nested input is rejected
        // instead of recursing further. Or and And loop rather than recurse, so long flat chains
        // are not limited by this cap.
        if (++depth_ > 64) return nullptr;
        std::unique_ptr<Condition> result;
        if (Keyword("not")) {
            auto inner = Unary();
            if (inner) result = Join(Condition::Kind::Not, std::move(inner), nullptr);
        } else if (Symbol("(")) {
            result = Or();
            // An unclosed group such as "(a=1" fails here.
            if (result && !Symbol(")")) result = nullptr;
        } else {
            result = Comparison();
        }
        --depth_;
        return result;
    }

    // Consumes the token only when it is a literal; otherwise position_ stays put. null, true and
    // false are recognised in any case.
    std::optional<Literal> LiteralToken() {
        Literal literal;
        const Token& token = Peek();
        if (token.kind == Token::Kind::Text) {
            literal.kind = Literal::Kind::Text;
            literal.text = token.text;
        } else if (token.kind == Token::Kind::Integer) {
            literal.kind = Literal::Kind::Integer;
            literal.integer = token.integer;
        } else if (token.kind == Token::Kind::Name && EqualNoCase(token.text, "null")) {
            literal.kind = Literal::Kind::Null;
        } else if (token.kind == Token::Kind::Name &&
                   (EqualNoCase(token.text, "true") || EqualNoCase(token.text, "false"))) {
            literal.kind = Literal::Kind::Boolean;
            literal.boolean = EqualNoCase(token.text, "true");
        } else {
            return std::nullopt;
        }
        Take();
        return literal;
    }

    std::optional<CompareOp> Operator() {
        // Tokens already hold whole operators and Symbol compares exact text, so "<" never matches
        // a "<=" token and the order of this table does not matter.
        static const std::pair<const char*, CompareOp> kOps[] = {
            {"=", CompareOp::Equal},        {"!=", CompareOp::NotEqual},
            {"<>", CompareOp::NotEqual},    {"<", CompareOp::Less},
            {">", CompareOp::Greater},      {"<=", CompareOp::LessEqual},
            {">=", CompareOp::GreaterEqual}};
        for (const auto& [symbol, op] : kOps) {
            if (Symbol(symbol)) return op;
        }
        return std::nullopt;
    }

    // Swaps the direction of the ordering operators so that a literal on the left can be stored as
    // prop op literal: "5 < Size" becomes Size > 5. Equal and NotEqual stay as they are.
    static CompareOp Mirror(CompareOp op) {
        switch (op) {
            case CompareOp::Less:
                return CompareOp::Greater;
            case CompareOp::Greater:
                return CompareOp::Less;
            case CompareOp::LessEqual:
                return CompareOp::GreaterEqual;
            case CompareOp::GreaterEqual:
                return CompareOp::LessEqual;
            default:
                return op;
        }
    }

    // prop op literal | literal op prop | prop IS [NOT] NULL
    std::unique_ptr<Condition> Comparison() {
        auto node = std::make_unique<Condition>();
        // A property name first means either prop op literal or IS [NOT] NULL. Otherwise the
        // literal must come first.
        if (Peek().kind == Token::Kind::Name && !IsReserved(Peek().text)) {
            node->property = Take().text;
            if (Keyword("is")) {
                // IS NULL is stored as Equal and IS NOT NULL as NotEqual, with literal left
                // default-constructed. "x IS 5" fails because null must follow.
                node->op = Keyword("not") ? CompareOp::NotEqual : CompareOp::Equal;
                if (!Keyword("null")) return nullptr;
                return node;
            }
            auto op = Operator();
            if (!op) return nullptr;
            auto literal = LiteralToken();
            if (!literal) return nullptr;
            node->op = *op;
            node->literal = std::move(*literal);
            return node;
        }
        auto literal = LiteralToken();
        if (!literal) return nullptr;
        auto op = Operator();
        // The right side must be a non-reserved name, so literal op literal, such as "1 = 1",
        // fails.
        if (!op || Peek().kind != Token::Kind::Name || IsReserved(Peek().text)) return nullptr;
        node->property = Take().text;
        node->op = Mirror(*op);
        node->literal = std::move(*literal);
        return node;
    }

    // position_ indexes tokens_ and never moves past the End token. depth_ counts the Unary levels
    // that are currently open.
    std::vector<Token> tokens_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

// Walks And, Or and Not nodes and gives each comparison the index of its property in properties.
// It also marks that index in wanted, so the row source produces the columns the WHERE clause
// needs even when they are not selected. The first unknown name returns WBEM_E_INVALID_QUERY.
HRESULT BindCondition(Condition& condition, const std::vector<PropertyDef>& properties,
                      std::vector<bool>& wanted) {
    if (condition.kind != Condition::Kind::Compare) {
        if (condition.left) {
            if (auto hr = BindCondition(*condition.left, properties, wanted); FAILED(hr)) return hr;
        }
        if (condition.right) return BindCondition(*condition.right, properties, wanted);
        return WBEM_S_NO_ERROR;
    }
    condition.index = FindProperty(properties, condition.property);
    if (condition.index < 0) return WBEM_E_INVALID_QUERY;
    wanted[static_cast<std::size_t>(condition.index)] = true;
    return WBEM_S_NO_ERROR;
}

// Three-way order over lowercased unsigned bytes, in which a string that is a prefix of the other
// sorts first. "abc" against "ABD" gives -1, and "ab" against "abc" gives -1.
int CompareText(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = Lower(a[i]);
        const char y = Lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Turns a three-way order (negative, zero or positive) into the truth of op; for example, Less
// with order -1 holds.
bool Holds(CompareOp op, int order) {
    switch (op) {
        case CompareOp::Equal:
            return order == 0;
        case CompareOp::NotEqual:
            return order != 0;
        case CompareOp::Less:
            return order < 0;
        case CompareOp::Greater:
            return order > 0;
        case CompareOp::LessEqual:
            return order <= 0;
        case CompareOp::GreaterEqual:
            return order >= 0;
    }
    return false;
}

// The whole text must be a decimal int64, optionally with a leading minus, so "12 " and "" give
// nothing.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool IsUnsigned64(CIMTYPE type) {
    return type == CIM_UINT64;
}

// A comparison with a null property (or a null literal under <, >, ...) is false, as in WQL.
bool CompareValue(const Value& value, CIMTYPE type, CompareOp op, const Literal& literal) {
    // std::monostate stands for a null property value.
    const bool isNull = std::holds_alternative<std::monostate>(value);
    if (literal.kind == Literal::Kind::Null) {
        if (op == CompareOp::Equal) return isNull;
        if (op == CompareOp::NotEqual) return !isNull;
        return false;
    }
    if (isNull) return false;
    // A text property compares against text literals without regard to case. Against integer
    // literals it compares as a number, but only when the whole text parses: "42" > 7 holds, while
    // "4x" never matches. Boolean literals never match text.
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (literal.kind == Literal::Kind::Text) return Holds(op, CompareText(*text, literal.text));
        if (literal.kind == Literal::Kind::Integer) {
            const auto number = ParseInteger(*text);
            if (!number) return false;
            return Holds(op, *number < literal.integer ? -1 : (*number > literal.integer ? 1 : 0));
        }
        return false;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        std::int64_t other = 0;
        if (literal.kind == Literal::Kind::Integer) {
            other = literal.integer;
        } else if (literal.kind == Literal::Kind::Text) {
            const auto parsed = ParseInteger(literal.text);
            if (!parsed) return false;
            other = *parsed;
        } else {
            // Only a Boolean literal can reach here, since Null returned earlier; it maps to 1 or
            // 0.
            other = literal.boolean ? 1 : 0;
        }
        // UINT64 values are stored as int64 bit patterns, so they are compared as unsigned: a
        // stored -1 means 18446744073709551615 and is greater than 5. A negative literal lies
        // below every unsigned value, so the order is taken as +1.
        if (IsUnsigned64(type)) {
            const auto a = static_cast<std::uint64_t>(*number);
            const auto b = static_cast<std::uint64_t>(other);
            if (other < 0) return Holds(op, 1);
            return Holds(op, a < b ? -1 : (a > b ? 1 : 0));
        }
        return Holds(op, *number < other ? -1 : (*number > other ? 1 : 0));
    }
    // Only bool remains after monostate, string and int64. Bools order false before true.
    const bool flag = std::get<bool>(value);
    bool other = false;
    // A nonzero integer literal counts as true. A text literal counts only when it spells true or
    // false in any case; any other text makes the comparison false.
    if (literal.kind == Literal::Kind::Boolean) {
        other = literal.boolean;
    } else if (literal.kind == Literal::Kind::Integer) {
        other = literal.integer != 0;
    } else if (EqualNoCase(literal.text, "true") || EqualNoCase(literal.text, "false")) {
        other = EqualNoCase(literal.text, "true");
    } else {
        return false;
    }
    return Holds(op, flag == other ? 0 : (flag ? 1 : -1));
}

}  // namespace

// The size check fails unequal lengths at once, since CompareText would otherwise have to walk the
// shared prefix first.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

// Linear search that returns the index of the first match ignoring case, or -1 when name is
// absent.
int FindProperty(const std::vector<PropertyDef>& properties, std::string_view name) {
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (EqualNoCase(properties[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

HRESULT ParseQuery(std::string_view text, Query& query) {
    std::vector<Token> tokens;
    // Text over 64 KiB is rejected before tokenizing. Any tokenizer or parser failure becomes
    // WBEM_E_INVALID_QUERY, and query may already hold the parts parsed before the failure.
    if (text.size() > 64 * 1024 || !Tokenize(text, tokens)) return WBEM_E_INVALID_QUERY;
    Parser parser(std::move(tokens));
    if (!parser.Parse(query)) return WBEM_E_INVALID_QUERY;
    return WBEM_S_NO_ERROR;
}

HRESULT Bind(Query& query, const std::vector<PropertyDef>& properties,
             std::vector<bool>& selectedMask, std::vector<bool>& wanted) {
    // With "*" every column starts selected. Otherwise every column starts unselected and each
    // listed name turns its own column on, so a name listed twice does no harm.
    selectedMask.assign(properties.size(), query.all);
    for (const auto& name : query.selected) {
        const int index = FindProperty(properties, name);
        if (index < 0) return WBEM_E_INVALID_QUERY;
        selectedMask[static_cast<std::size_t>(index)] = true;
    }
    // wanted starts as the selected set, and BindCondition then adds the WHERE properties. That
    // step also stores the comparison indexes that Matches reads.
    wanted = selectedMask;
    if (query.where) return BindCondition(*query.where, properties, wanted);
    return WBEM_S_NO_ERROR;
}

// Evaluates a bound condition tree against one row. And and Or short-circuit, so the right side is
// skipped once the left decides. Bind must already have set the index of every comparison.
bool Matches(const Condition& condition, const std::vector<PropertyDef>& properties,
             const Row& row) {
    switch (condition.kind) {
        case Condition::Kind::And:
            return Matches(*condition.left, properties, row) &&
                   Matches(*condition.right, properties, row);
        case Condition::Kind::Or:
            return Matches(*condition.left, properties, row) ||
                   Matches(*condition.right, properties, row);
        case Condition::Kind::Not:
            return !Matches(*condition.left, properties, row);
        case Condition::Kind::Compare:
            break;
    }
    const auto index = static_cast<std::size_t>(condition.index);
    // A row shorter than the index makes the comparison false instead of reading out of bounds.
    if (index >= row.size()) return false;
    return CompareValue(row[index], properties[index].type, condition.op, condition.literal);
}

}  // namespace WinApi::Wmi
