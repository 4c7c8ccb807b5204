// The pattern language of the string library, matched by our own engine.
//
// A call parses its pattern once into a flat list of items (a single
// character test with its quantifier, a balance, a frontier, a back
// reference, a capture opening or closing, the end anchor). A pattern has no
// alternation, so the items run strictly in order; the only choices are how
// far a quantified item reaches, and those are kept on an explicit stack with
// at most one entry per item. No C recursion therefore, however the pattern
// nests, and each step is counted and charged to the run's budget in batches.
// Parsing and copying are charged too, by the bytes they go through; what a
// call holds beyond a small buffer on the C stack is a userdata of the Lua
// state, so a huge pattern counts under the state's memory limit and is
// released even when an error unwinds the call.
//
// What scripts observe follows the documented language and, where the
// documentation is silent, what the stock library does: a malformed spot is
// reported only when matching reaches it, and the error texts are the same.
#include "lua/containment/string_patterns.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "lua/containment/instruction_budget.hpp"

namespace kv::lua {

namespace {

constexpr int max_captures = 32;
// Steps are charged to the budget once this many have gathered.
constexpr long long charge_every = 4096;
// Bytes copied or compared per step charged: such work runs a word at a time.
constexpr long long bytes_per_step = 8;
// The characters that make find's pattern more than a plain string.
constexpr char pattern_specials[] = "^$*+?.([%-";

// ---------------------------------------------------------------------------
// Character classes

enum : std::uint16_t {
    class_alpha = 1 << 0,
    class_control = 1 << 1,
    class_digit = 1 << 2,
    class_graph = 1 << 3,
    class_lower = 1 << 4,
    class_punct = 1 << 5,
    class_space = 1 << 6,
    class_upper = 1 << 7,
    class_alnum = 1 << 8,
    class_hex = 1 << 9,
    class_zero = 1 << 10,
};

// The classes each byte belongs to, by the C library's ctype.
const std::array<std::uint16_t, 256>& class_table()
{
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (int c = 0; c < 256; ++c) {
            std::uint16_t m = 0;
            m |= std::isalpha(c) ? class_alpha : 0;
            m |= std::iscntrl(c) ? class_control : 0;
            m |= std::isdigit(c) ? class_digit : 0;
            m |= std::isgraph(c) ? class_graph : 0;
            m |= std::islower(c) ? class_lower : 0;
            m |= std::ispunct(c) ? class_punct : 0;
            m |= std::isspace(c) ? class_space : 0;
            m |= std::isupper(c) ? class_upper : 0;
            m |= std::isalnum(c) ? class_alnum : 0;
            m |= std::isxdigit(c) ? class_hex : 0;
            m |= c == 0 ? class_zero : 0;
            t[static_cast<std::size_t>(c)] = m;
        }
        return t;
    }();
    return table;
}

// The class a letter after '%' names (in either case), or 0 when it names none.
std::uint16_t class_of_letter(unsigned char letter)
{
    switch (std::tolower(letter)) {
    case 'a': return class_alpha;
    case 'c': return class_control;
    case 'd': return class_digit;
    case 'g': return class_graph;
    case 'l': return class_lower;
    case 'p': return class_punct;
    case 's': return class_space;
    case 'u': return class_upper;
    case 'w': return class_alnum;
    case 'x': return class_hex;
    case 'z': return class_zero;
    default: return 0;
    }
}

// "[...]": bytes and ranges as a bitmap, classes as masks tested per byte.
struct set_t {
    std::uint64_t bytes[4];
    std::uint16_t in_class;     // members: a byte in any of these classes
    std::uint16_t not_in_class; // members: a byte outside any of these
    bool complement;            // "[^...]"

    void add(unsigned char c) { bytes[c >> 6] |= std::uint64_t{1} << (c & 63); }

    // Every byte from `low` to `high`, a word at a time.
    void add_range(unsigned low, unsigned high)
    {
        for (unsigned word = low >> 6; word <= high >> 6; ++word) {
            const unsigned from = word == low >> 6 ? low & 63 : 0;
            const unsigned to = word == high >> 6 ? high & 63 : 63;
            bytes[word] |= (~std::uint64_t{0} >> (63 - to)) & (~std::uint64_t{0} << from);
        }
    }

    bool contains(unsigned char c, const std::array<std::uint16_t, 256>& classes) const
    {
        const std::uint16_t m = classes[c];
        const bool member = ((bytes[c >> 6] >> (c & 63)) & 1) != 0 || (m & in_class) != 0
                            || (~m & not_in_class) != 0;
        return member != complement;
    }
};

// ---------------------------------------------------------------------------
// The parsed pattern

enum class kind_t : std::uint8_t {
    literal,
    any,
    char_class,
    set,
    balance,
    frontier,
    back_reference,
    open_capture,
    position_capture,
    close_capture,
    end_anchor,
    fault, // a malformed spot: reaching it raises its error
};

enum class quantifier_t : std::uint8_t { one, star, plus, lazy, optional };

enum class fault_t : std::uint8_t {
    ends_with_escape,
    missing_bracket,
    balance_arguments,
    frontier_bracket,
    capture_index,
    invalid_capture,
    too_many_captures,
};

struct item_t {
    kind_t kind;
    quantifier_t quantifier;
    // literal: the byte; balance: opener and closer; char_class: the class
    // in `mask`, `a` non-zero for its complement; captures and back
    // references: the capture's slot in `a`; fault: its fault_t in `a`, the
    // capture number it names in `b`.
    unsigned char a;
    unsigned char b;
    std::uint16_t mask;
    std::uint32_t set; // set, frontier: index into the sets
};

// Room on the C stack for the usual short pattern; beyond it a userdata
// pushed on L's stack, where it stays until the C function returns.
template <typename T, std::size_t N>
class scratch_t {
public:
    scratch_t(lua_State* L, std::size_t n)
        : data_(n <= N ? inline_.data() : static_cast<T*>(lua_newuserdata(L, n * sizeof(T))))
    {
    }
    T* get() const { return data_; }

private:
    // What Lua's userdata blocks are aligned to, at the least.
    static_assert(alignof(T) <= alignof(double) && alignof(T) <= alignof(void*));
    std::array<T, N> inline_;
    T* data_;
};

// A parsed pattern, wherever its items are kept.
struct program_view_t {
    const item_t* items;
    const set_t* sets;
    int count;
    int captures; // opened by the items, in all
    int set_count;
    int choice_points; // quantified items: each holds at most one choice

    // The first single character test when every match must pass it first
    // (taken at least once, after nothing but capture openings): a search
    // may skip the positions where it fails, as an attempt there fails
    // without a trace.
    const item_t* first_single() const
    {
        int i = 0;
        while (i < count && (items[i].kind == kind_t::open_capture || items[i].kind == kind_t::position_capture))
            ++i;
        if (i == count)
            return nullptr;
        const item_t& it = items[i];
        if (it.kind > kind_t::set || (it.quantifier != quantifier_t::one && it.quantifier != quantifier_t::plus))
            return nullptr;
        return &it;
    }
};

class program_t {
public:
    // `pattern` without the '^' of an anchored search; it must stay
    // reachable from L's stack, as parsing may allocate there. A long
    // pattern's parsing is charged before its storage is taken, a short
    // one's is left to the caller (unpaid).
    program_t(lua_State* L, const char* pattern, std::size_t length)
        : unpaid_(charge(L, length)), items_storage_(L, length + 1), sets_storage_(L, brackets(pattern, length)),
          items(items_storage_.get()), sets(sets_storage_.get())
    {
        parse(reinterpret_cast<const unsigned char*>(pattern), length);
    }

    // Every set begins at a '[', so there are at most as many.
    static std::size_t brackets(const char* pattern, std::size_t length)
    {
        return static_cast<std::size_t>(std::count(pattern, pattern + length, '['));
    }

    program_view_t view() const { return {items, sets, count, captures, set_count_, choice_points_}; }

    // The steps of parsing not charged yet.
    long long unpaid() const { return unpaid_; }

private:
    // About a step per byte: each is looked at a few times. Returns what it
    // leaves unpaid.
    static long long charge(lua_State* L, std::size_t length)
    {
        const auto steps = static_cast<long long>(length) + 1;
        if (steps < charge_every)
            return steps;
        charge_budget(L, steps);
        return 0;
    }

    const long long unpaid_;
    scratch_t<item_t, 48> items_storage_;
    scratch_t<set_t, 6> sets_storage_;
    item_t* items;
    set_t* sets;
    int count = 0;
    int captures = 0;

    void parse(const unsigned char* p, std::size_t n);
    // "[...]" at p[i]: the index past its ']', or 0 when it has none.
    std::size_t parse_set(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t& index);

    item_t& add(kind_t kind)
    {
        item_t& it = items[count++];
        it = item_t{kind, quantifier_t::one, 0, 0, 0, 0};
        return it;
    }
    void add_fault(fault_t fault, int number = 0)
    {
        item_t& it = add(kind_t::fault);
        it.a = static_cast<unsigned char>(fault);
        it.b = static_cast<unsigned char>(number);
    }

    int set_count_ = 0;
    int choice_points_ = 0;
};

std::size_t program_t::parse_set(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t& index)
{
    std::size_t j = i + 1;
    const bool complement = j < n && p[j] == '^';
    if (complement)
        ++j;
    const std::size_t body = j;
    // The first byte of the body is never its end, so "[]]" holds ']'; an
    // escape's byte is never the end either.
    do {
        if (j >= n)
            return 0;
        if (p[j++] == '%' && j < n)
            ++j;
    } while (j >= n || p[j] != ']');
    const std::size_t close = j;

    index = static_cast<std::uint32_t>(set_count_);
    set_t& set = sets[set_count_++];
    set = set_t{{0, 0, 0, 0}, 0, 0, complement};
    for (std::size_t k = body; k < close;) {
        if (p[k] == '%') {
            const unsigned char c = p[k + 1];
            if (const std::uint16_t cls = class_of_letter(c))
                (std::isupper(c) ? set.not_in_class : set.in_class) |= cls;
            else
                set.add(c);
            k += 2;
        } else if (k + 2 < close && p[k + 1] == '-') {
            if (p[k] <= p[k + 2])
                set.add_range(p[k], p[k + 2]);
            k += 3;
        } else {
            set.add(p[k]);
            k += 1;
        }
    }
    return close + 1;
}

void program_t::parse(const unsigned char* p, std::size_t n)
{
    bool unfinished[max_captures] = {};
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c == '(') {
            if (captures >= max_captures)
                return add_fault(fault_t::too_many_captures);
            const bool position = i + 1 < n && p[i + 1] == ')';
            item_t& it = add(position ? kind_t::position_capture : kind_t::open_capture);
            it.a = static_cast<unsigned char>(captures);
            unfinished[captures++] = !position;
            i += position ? 2 : 1;
            continue;
        }
        if (c == ')') {
            int slot = captures - 1;
            while (slot >= 0 && !unfinished[slot])
                --slot;
            if (slot < 0)
                return add_fault(fault_t::invalid_capture);
            add(kind_t::close_capture).a = static_cast<unsigned char>(slot);
            unfinished[slot] = false;
            ++i;
            continue;
        }
        if (c == '$' && i + 1 == n) {
            add(kind_t::end_anchor);
            ++i;
            continue;
        }
        if (c == '%' && i + 1 < n) {
            const unsigned char e = p[i + 1];
            if (e == 'b') {
                if (i + 3 >= n)
                    return add_fault(fault_t::balance_arguments);
                item_t& it = add(kind_t::balance);
                it.a = p[i + 2];
                it.b = p[i + 3];
                i += 4;
                continue;
            }
            if (e == 'f') {
                if (i + 2 >= n || p[i + 2] != '[')
                    return add_fault(fault_t::frontier_bracket);
                std::uint32_t set = 0;
                const std::size_t next = parse_set(p, n, i + 2, set);
                if (next == 0)
                    return add_fault(fault_t::missing_bracket);
                add(kind_t::frontier).set = set;
                i = next;
                continue;
            }
            if (std::isdigit(e)) {
                const int slot = e - '1';
                if (slot < 0 || slot >= captures || unfinished[slot])
                    return add_fault(fault_t::capture_index, slot + 1);
                add(kind_t::back_reference).a = static_cast<unsigned char>(slot);
                i += 2;
                continue;
            }
        }
        // A single character test, then its quantifier if any.
        std::size_t next = i + 1;
        if (c == '%') {
            if (i + 1 >= n)
                return add_fault(fault_t::ends_with_escape);
            const unsigned char e = p[i + 1];
            if (const std::uint16_t cls = class_of_letter(e)) {
                item_t& it = add(kind_t::char_class);
                it.mask = cls;
                it.a = std::isupper(e) ? 1 : 0;
            } else {
                add(kind_t::literal).a = e;
            }
            next = i + 2;
        } else if (c == '[') {
            std::uint32_t set = 0;
            next = parse_set(p, n, i, set);
            if (next == 0)
                return add_fault(fault_t::missing_bracket);
            add(kind_t::set).set = set;
        } else if (c == '.') {
            add(kind_t::any);
        } else {
            add(kind_t::literal).a = c;
        }
        if (next < n) {
            item_t& it = items[count - 1];
            switch (p[next]) {
            case '*': it.quantifier = quantifier_t::star; ++next; break;
            case '+': it.quantifier = quantifier_t::plus; ++next; break;
            case '-': it.quantifier = quantifier_t::lazy; ++next; break;
            case '?': it.quantifier = quantifier_t::optional; ++next; break;
            default: break;
            }
            choice_points_ += it.quantifier == quantifier_t::one ? 0 : 1;
        }
        i = next;
    }
}

// ---------------------------------------------------------------------------
// Matching

constexpr std::ptrdiff_t capture_unfinished = -1;
constexpr std::ptrdiff_t capture_position = -2;

struct capture_t {
    std::ptrdiff_t start; // offset in the subject
    std::ptrdiff_t length;
};

// How many leading bytes of a and b are equal, of the first n.
std::size_t common_prefix(const char* a, const char* b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// A quantified item that may yet take fewer (greedy) or more (lazy, optional)
// bytes: matching goes on after it from `at`.
struct choice_t {
    int item;
    const char* low; // greedy: the fewest bytes it may end at; optional: where to resume
    const char* at;  // greedy and lazy: where it ends now
};

class matcher_t {
public:
    // `unpaid`: steps of the call so far, charged with the matcher's.
    matcher_t(lua_State* L, const char* subject, std::size_t length, const program_view_t& program,
              long long unpaid = 0)
        : L(L), begin(subject), end(subject + length), program_(program), classes_(class_table()),
          choices_storage_(L, static_cast<std::size_t>(program.choice_points)), choices_(choices_storage_.get()),
          steps_(unpaid)
    {
    }
    matcher_t(const matcher_t&) = delete;
    matcher_t& operator=(const matcher_t&) = delete;

    // The end of a match that starts at s, or null.
    const char* match(const char* s);

    // The first position from s on where a match may start: s itself unless
    // the program has a first test to skip by (first_single); null when no
    // position is left.
    const char* candidate(const char* s)
    {
        const item_t* first = program_.first_single();
        if (first == nullptr)
            return s;
        const char* from = s;
        if (first->kind == kind_t::literal)
            s = static_cast<const char*>(std::memchr(s, first->a, static_cast<std::size_t>(end - s)));
        else
            while (s < end && !single(*first, *s))
                ++s;
        steps_ += ((s != nullptr ? s : end) - from) / bytes_per_step;
        return s != nullptr && s < end ? s : nullptr;
    }

    // Charges the steps not charged yet.
    void settle()
    {
        if (steps_ > 0) {
            const long long steps = steps_;
            steps_ = 0;
            charge_budget(L, steps);
        }
    }

    void add_steps(long long steps)
    {
        steps_ += steps;
        if (steps_ >= charge_every)
            settle();
    }

    // Charges a copy or comparison of `bytes` before it is made.
    void add_bytes(std::size_t bytes) { add_steps(static_cast<long long>(bytes) / bytes_per_step); }

    // Pushes capture i of the match [s, e), the whole match for the first
    // when the pattern has none.
    void push_capture(int i, const char* s, const char* e);
    // Pushes every capture (or the whole match when there are none and
    // `whole` is set); returns how many.
    int push_captures(const char* s, const char* e, bool whole);

    lua_State* const L;
    const char* const begin;
    const char* const end;

private:
    bool single(const item_t& it, char ch) const
    {
        const auto c = static_cast<unsigned char>(ch);
        switch (it.kind) {
        case kind_t::literal: return c == it.a;
        case kind_t::any: return true;
        case kind_t::char_class: return ((classes_[c] & it.mask) != 0) != (it.a != 0);
        default: return program_.sets[it.set].contains(c, classes_);
        }
    }

    [[noreturn]] void raise(const item_t& it) const;

    const program_view_t program_;
    const std::array<std::uint16_t, 256>& classes_;
    capture_t captures_[max_captures];
    scratch_t<choice_t, 48> choices_storage_;
    choice_t* const choices_;
    long long steps_;
};

void matcher_t::raise(const item_t& it) const
{
    switch (static_cast<fault_t>(it.a)) {
    case fault_t::ends_with_escape: luaL_error(L, "malformed pattern (ends with '%%')"); break;
    case fault_t::missing_bracket: luaL_error(L, "malformed pattern (missing ']')"); break;
    case fault_t::balance_arguments: luaL_error(L, "malformed pattern (missing arguments to '%%b')"); break;
    case fault_t::frontier_bracket: luaL_error(L, "missing '[' after '%%f' in pattern"); break;
    case fault_t::capture_index: luaL_error(L, "invalid capture index %%%d", static_cast<int>(it.b)); break;
    case fault_t::invalid_capture: luaL_error(L, "invalid pattern capture"); break;
    case fault_t::too_many_captures: luaL_error(L, "too many captures"); break;
    }
    throw std::logic_error("unknown pattern fault");
}

const char* matcher_t::match(const char* s)
{
    const item_t* const items = program_.items;
    const int count = program_.count;
    int top = 0;
    int pc = 0;
    for (;;) {
        if (++steps_ >= charge_every)
            settle();
        if (pc == count)
            return s;
        const item_t& it = items[pc];
        bool held = true;
        switch (it.kind) {
        case kind_t::literal:
        case kind_t::any:
        case kind_t::char_class:
        case kind_t::set:
            switch (it.quantifier) {
            case quantifier_t::one:
                held = s < end && single(it, *s);
                s += held ? 1 : 0;
                break;
            case quantifier_t::star:
            case quantifier_t::plus: {
                const char* e = s;
                while (e < end && single(it, *e))
                    ++e;
                steps_ += e - s;
                const char* low = it.quantifier == quantifier_t::plus ? s + 1 : s;
                if (e < low) {
                    held = false;
                    break;
                }
                if (e > low)
                    choices_[top++] = choice_t{pc, low, e};
                s = e;
                break;
            }
            case quantifier_t::lazy:
                choices_[top++] = choice_t{pc, s, s};
                break;
            case quantifier_t::optional:
                if (s < end && single(it, *s)) {
                    choices_[top++] = choice_t{pc, s, s};
                    ++s;
                }
                break;
            }
            break;
        case kind_t::balance: {
            held = false;
            if (s < end && static_cast<unsigned char>(*s) == it.a) {
                int depth = 1;
                const char* e = s + 1;
                for (; e < end; ++e) {
                    const auto c = static_cast<unsigned char>(*e);
                    if (c == it.b) {
                        if (--depth == 0)
                            break;
                    } else if (c == it.a) {
                        ++depth;
                    }
                }
                steps_ += e - s;
                if (e < end) {
                    s = e + 1;
                    held = true;
                }
            }
            break;
        }
        case kind_t::frontier: {
            const auto before = static_cast<unsigned char>(s == begin ? 0 : s[-1]);
            const auto after = static_cast<unsigned char>(s < end ? *s : 0);
            const set_t& set = program_.sets[it.set];
            held = !set.contains(before, classes_) && set.contains(after, classes_);
            break;
        }
        case kind_t::back_reference: {
            const capture_t& cap = captures_[it.a];
            // A position capture never matches as text.
            held = cap.length >= 0 && end - s >= cap.length;
            if (held) {
                const auto length = static_cast<std::size_t>(cap.length);
                const std::size_t equal = common_prefix(begin + cap.start, s, length);
                steps_ += static_cast<long long>(equal) / bytes_per_step;
                held = equal == length;
                s += held ? cap.length : 0;
            }
            break;
        }
        case kind_t::open_capture:
            captures_[it.a] = capture_t{s - begin, capture_unfinished};
            break;
        case kind_t::position_capture:
            captures_[it.a] = capture_t{s - begin, capture_position};
            break;
        case kind_t::close_capture:
            captures_[it.a].length = s - begin - captures_[it.a].start;
            break;
        case kind_t::end_anchor:
            held = s == end;
            break;
        case kind_t::fault:
            raise(it);
        }
        if (held) {
            ++pc;
            continue;
        }
        // Back to the latest item that can still change its reach.
        for (;;) {
            if (top == 0)
                return nullptr;
            choice_t& ch = choices_[top - 1];
            const item_t& ci = items[ch.item];
            ++steps_;
            pc = ch.item + 1;
            if (ci.quantifier == quantifier_t::optional) {
                s = ch.low;
                --top;
                break;
            }
            if (ci.quantifier == quantifier_t::lazy) {
                if (ch.at < end && single(ci, *ch.at)) {
                    s = ++ch.at;
                    break;
                }
                --top;
                continue;
            }
            // Greedy: one byte fewer.
            s = --ch.at;
            if (ch.at == ch.low)
                --top;
            break;
        }
    }
}

void matcher_t::push_capture(int i, const char* s, const char* e)
{
    if (i >= program_.captures) {
        if (i != 0)
            luaL_error(L, "invalid capture index %%%d", i + 1);
        add_bytes(static_cast<std::size_t>(e - s));
        lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
        return;
    }
    const capture_t& cap = captures_[i];
    if (cap.length == capture_unfinished)
        luaL_error(L, "unfinished capture");
    if (cap.length == capture_position) {
        lua_pushinteger(L, cap.start + 1);
    } else {
        add_bytes(static_cast<std::size_t>(cap.length));
        lua_pushlstring(L, begin + cap.start, static_cast<std::size_t>(cap.length));
    }
}

int matcher_t::push_captures(const char* s, const char* e, bool whole)
{
    const int n = program_.captures == 0 && whole ? 1 : program_.captures;
    luaL_checkstack(L, n, "too many captures");
    for (int i = 0; i < n; ++i)
        push_capture(i, s, e);
    return n;
}


// The bytes up to the first special character, or all when there is none.
std::size_t plain_prefix(const char* pattern, std::size_t length)
{
    static const std::array<bool, 256> special = [] {
        std::array<bool, 256> t{};
        for (const char* c = pattern_specials; *c != '\0'; ++c)
            t[static_cast<unsigned char>(*c)] = true;
        return t;
    }();
    std::size_t i = 0;
    while (i < length && !special[static_cast<unsigned char>(pattern[i])])
        ++i;
    return i;
}

// find with the plain flag: the first occurrence of the needle, charged
// by the bytes scanned and compared.
const char* find_plain(matcher_t& m, const char* from, const char* needle, std::size_t length)
{
    if (length == 0)
        return from;
    if (length > static_cast<std::size_t>(m.end - from))
        return nullptr;
    const char* const last = m.end - length;
    const auto first = static_cast<unsigned char>(needle[0]);
    for (const char* at = from; at <= last; ++at) {
        const auto left = static_cast<std::size_t>(last - at) + 1;
        const char* hit = static_cast<const char*>(std::memchr(at, first, left));
        if (hit == nullptr) {
            m.add_bytes(left);
            return nullptr;
        }
        const std::size_t equal = common_prefix(hit + 1, needle + 1, length - 1);
        m.add_steps(1 + static_cast<long long>(static_cast<std::size_t>(hit - at) + equal) / bytes_per_step);
        if (equal == length - 1)
            return hit;
        at = hit;
    }
    return nullptr;
}

int find_or_match(lua_State* L, bool find)
{
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* subject = luaL_checklstring(L, 1, &length);
    const char* pattern = luaL_checklstring(L, 2, &pattern_length);
    lua_Integer init = relative_position(luaL_optinteger(L, 3, 1), length);
    if (init < 1)
        init = 1;
    if (init > static_cast<lua_Integer>(length) + 1) {
        lua_pushnil(L);
        return 1;
    }
    const char* const from = subject + init - 1;
    bool plain = find && lua_toboolean(L, 4);
    long long unpaid = 0;
    if (find && !plain) {
        const std::size_t prefix = plain_prefix(pattern, pattern_length);
        unpaid = static_cast<long long>(prefix) / bytes_per_step;
        plain = prefix == pattern_length;
    }
    if (plain) {
        matcher_t m(L, subject, length, program_view_t{nullptr, nullptr, 0, 0, 0, 0}, unpaid);
        const char* hit = find_plain(m, from, pattern, pattern_length);
        m.settle();
        if (hit == nullptr) {
            lua_pushnil(L);
            return 1;
        }
        lua_pushinteger(L, hit - subject + 1);
        lua_pushinteger(L, static_cast<lua_Integer>(hit - subject + pattern_length));
        return 2;
    }
    const bool anchored = pattern_length > 0 && pattern[0] == '^';
    const program_t program(L, pattern + (anchored ? 1 : 0), pattern_length - (anchored ? 1 : 0));
    matcher_t m(L, subject, length, program.view(), unpaid + program.unpaid());
    for (const char* s = from; s <= m.end; ++s) {
        if (!anchored && (s = m.candidate(s)) == nullptr)
            break;
        if (const char* e = m.match(s)) {
            m.settle();
            int n = 0;
            if (find) {
                lua_pushinteger(L, s - subject + 1);
                lua_pushinteger(L, e - subject);
                n = m.push_captures(nullptr, nullptr, false) + 2;
            } else {
                n = m.push_captures(s, e, true);
            }
            m.settle();
            return n;
        }
        if (anchored)
            break;
    }
    m.settle();
    lua_pushnil(L);
    return 1;
}

int find(lua_State* L)
{
    return find_or_match(L, true);
}

int match(lua_State* L)
{
    return find_or_match(L, false);
}

// gmatch's iterator keeps its pattern parsed, and where it is, in a userdata:
// this header, the sets, then the items.
struct gmatch_state_t {
    std::ptrdiff_t from; // where the next search starts
    std::ptrdiff_t last; // where the last match ended, -1 before the first
    int count;
    int captures;
    int set_count;
    int choice_points;
};

static_assert(sizeof(gmatch_state_t) % alignof(set_t) == 0 && sizeof(set_t) % alignof(item_t) == 0);

program_view_t view_of(const gmatch_state_t* state)
{
    const auto* sets = reinterpret_cast<const set_t*>(state + 1);
    const auto* items = reinterpret_cast<const item_t*>(sets + state->set_count);
    return {items, sets, state->count, state->captures, state->set_count, state->choice_points};
}

// Upvalues: the subject and the state.
int gmatch_step(lua_State* L)
{
    std::size_t length = 0;
    const char* subject = lua_tolstring(L, lua_upvalueindex(1), &length);
    auto* state = static_cast<gmatch_state_t*>(lua_touserdata(L, lua_upvalueindex(2)));
    matcher_t m(L, subject, length, view_of(state));
    for (const char* s = subject + state->from; s <= m.end; ++s) {
        if ((s = m.candidate(s)) == nullptr)
            break;
        const char* e = m.match(s);
        // An empty match where the previous one ended would repeat it.
        if (e != nullptr && e - subject != state->last) {
            m.settle();
            state->from = state->last = e - subject;
            const int n = m.push_captures(s, e, true);
            m.settle();
            return n;
        }
    }
    m.settle();
    return 0;
}

int gmatch(lua_State* L)
{
    std::size_t pattern_length = 0;
    luaL_checkstring(L, 1);
    const char* pattern = luaL_checklstring(L, 2, &pattern_length);
    // '^' has no meaning of its own here: it is matched as itself.
    const program_t program(L, pattern, pattern_length);
    charge_budget(L, program.unpaid());
    const program_view_t view = program.view();
    const std::size_t sets = sizeof(set_t) * static_cast<std::size_t>(view.set_count);
    const std::size_t items = sizeof(item_t) * static_cast<std::size_t>(view.count);
    auto* state = static_cast<gmatch_state_t*>(lua_newuserdata(L, sizeof(gmatch_state_t) + sets + items));
    *state = gmatch_state_t{0, -1, view.count, view.captures, view.set_count, view.choice_points};
    auto* storage = reinterpret_cast<unsigned char*>(state + 1);
    if (sets > 0)
        std::memcpy(storage, view.sets, sets);
    if (items > 0)
        std::memcpy(storage + sets, view.items, items);
    lua_pushvalue(L, 1);
    lua_rotate(L, -2, 1);
    lua_pushcclosure(L, gmatch_step, 2);
    return 1;
}

// Appends the replacement string at index 3 for the match [s, e).
void add_replacement_text(matcher_t& m, luaL_Buffer& b, const char* text, std::size_t length, const char* s,
                          const char* e)
{
    lua_State* L = m.L;
    const char* const stop = text + length;
    while (text < stop) {
        const char* escape = static_cast<const char*>(std::memchr(text, '%', static_cast<std::size_t>(stop - text)));
        // Each piece is charged, an empty one too: a replacement of many
        // escapes costs per escape, whatever they expand to.
        const auto plain = static_cast<std::size_t>((escape != nullptr ? escape : stop) - text);
        m.add_steps(1 + static_cast<long long>(plain) / bytes_per_step);
        luaL_addlstring(&b, text, plain);
        if (escape == nullptr)
            return;
        const char code = escape + 1 < stop ? escape[1] : '\0';
        text = escape + 2;
        if (code == '%') {
            luaL_addchar(&b, '%');
        } else if (code == '0') {
            m.add_bytes(static_cast<std::size_t>(e - s));
            luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
        } else if (code >= '1' && code <= '9') {
            m.push_capture(code - '1', s, e);
            std::size_t capture_length = 0;
            luaL_tolstring(L, -1, &capture_length);
            lua_remove(L, -2);
            m.add_bytes(capture_length);
            luaL_addvalue(&b);
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", '%');
        }
    }
}

// Appends what a table or function gives for the match [s, e): the match
// itself when that is false or nil.
void add_replacement_value(matcher_t& m, luaL_Buffer& b, int type, const char* s, const char* e)
{
    lua_State* L = m.L;
    if (type == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        const int n = m.push_captures(s, e, true);
        lua_call(L, n, 1);
    } else {
        m.push_capture(0, s, e);
        lua_gettable(L, 3);
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        m.add_bytes(static_cast<std::size_t>(e - s));
        luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
        return;
    }
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    std::size_t value_length = 0;
    lua_tolstring(L, -1, &value_length);
    m.add_bytes(value_length);
    luaL_addvalue(&b);
}

int gsub(lua_State* L)
{
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* subject = luaL_checklstring(L, 1, &length);
    const char* pattern = luaL_checklstring(L, 2, &pattern_length);
    const int type = lua_type(L, 3);
    const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(length) + 1);
    luaL_argcheck(L, type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TFUNCTION || type == LUA_TTABLE, 3,
                  "string/function/table expected");
    std::size_t text_length = 0;
    const char* text = type == LUA_TNUMBER || type == LUA_TSTRING ? lua_tolstring(L, 3, &text_length) : nullptr;

    const bool anchored = pattern_length > 0 && pattern[0] == '^';
    const program_t program(L, pattern + (anchored ? 1 : 0), pattern_length - (anchored ? 1 : 0));
    matcher_t m(L, subject, length, program.view(), program.unpaid());
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    const char* s = subject;
    const char* last = nullptr;
    lua_Integer n = 0;
    while (n < most) {
        if (!anchored) {
            const char* next = m.candidate(s);
            if (next == nullptr)
                break;
            m.add_bytes(static_cast<std::size_t>(next - s));
            luaL_addlstring(&b, s, static_cast<std::size_t>(next - s));
            s = next;
        }
        const char* e = m.match(s);
        if (e != nullptr && e != last) {
            ++n;
            if (text != nullptr)
                add_replacement_text(m, b, text, text_length, s, e);
            else
                add_replacement_value(m, b, type, s, e);
            s = last = e;
        } else if (s < m.end) {
            luaL_addchar(&b, *s++);
        } else {
            break;
        }
        if (anchored)
            break;
    }
    m.add_bytes(static_cast<std::size_t>(m.end - s));
    luaL_addlstring(&b, s, static_cast<std::size_t>(m.end - s));
    // The result is copied once more into its string.
    m.add_bytes(b.n);
    m.settle();
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

} // namespace

int string_find(lua_State* L)
{
    return find(L);
}

int string_match(lua_State* L)
{
    return match(L);
}

int string_gmatch(lua_State* L)
{
    return gmatch(L);
}

int string_gsub(lua_State* L)
{
    return gsub(L);
}

const luaL_Reg string_pattern_functions[] = {
    {"find", string_find}, {"match", string_match}, {"gmatch", string_gmatch}, {"gsub", string_gsub},
    {nullptr, nullptr},
};

lua_Integer relative_position(lua_Integer position, std::size_t length)
{
    if (position >= 0)
        return position;
    if (0u - static_cast<std::size_t>(position) > length)
        return 0;
    return static_cast<lua_Integer>(length) + position + 1;
}

} // namespace kv::lua
