// The messages of the nftables service against a stand-in kernel: the rules of
// configurations this machine's kernel cannot take (queue rules), the
// local-path rule for each kind of chain, and the removal steps with replies
// the real kernel never gives.
#include "fw/steering/nftables.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "linux/nftables/parser.hpp"
#include "linux/nftables/transaction.hpp"
#include "tests/common/recording_log.hpp"
#include "tests/fw/nftables_expected.hpp"
#include "tests/fw/nftables_fake_kernel.hpp"

namespace {

using namespace fw::service;
using namespace morva_test::nft_expected;
using morva_test::bytes_t;
using morva_test::nft_fake_kernel_t;
using morva_test::nft_sent_t;
using morva_test::raw_reply;
using morva_test::rule_attributes;
using morva_test::rule_reply;
using chains_t = std::map<std::string, std::vector<rule_t>>;

const morva_test::nft_expected::test_marks_t m;

steering_params_t params_with(std::vector<steering_divert_t> diverts, bool security_option)
{
    steering_params_t p;
    p.local_delivery_mark = m.ld;
    p.client_packets_mark = m.cp;
    p.server_packets_mark = m.sp;
    p.tproxy_address = 0x7f000001;
    p.tproxy_port = 8080;
    p.diverts = std::move(diverts);
    p.process_ip_security_option = security_option;
    return p;
}

// The first value is the hook of the divert's chain (output 3, input 1, forward 2, as in the chain
// hooks checked below). The second is the queue, which the moved-queue cases change. The third is
// the mark that the security-option rules n1 and n2 carry.
const steering_divert_t output_divert{3, 3, 0x8};
const steering_divert_t input_divert{1, 4, 0x10};
const steering_divert_t forward_divert{2, 5, 0x20};

// Each call opens a new socket on the fake kernel. The lambda holds the kernel by reference, so
// the kernel must outlive every install or clear that uses the source.
nft_socket_source_t sockets_of(nft_fake_kernel_t& kernel)
{
    return [&kernel] { return kernel.socket(); };
}

// A chain that has no entry in `chains` must end up with no rules at all.
struct install_case_t {
    const char* name;
    steering_params_t params;
    chains_t chains;
};

class install : public testing::TestWithParam<install_case_t> {};

// All four chains of the own table are checked, not only those named in the case. Every NEWRULE
// must carry the table's comment, because removal finds its rules by that comment.
TEST_P(install, leaves_each_chain_with_its_rules_in_order)
{
    nft_fake_kernel_t kernel;
    install_nft_rules(GetParam().params, sockets_of(kernel));
    for (const char* chain : {"prerouting", "output", "input", "forward"}) {
        const auto it = GetParam().chains.find(chain);
        // A chain that the case leaves out is expected to be empty.
        const std::vector<rule_t> expected = it == GetParam().chains.end() ? std::vector<rule_t>{} : it->second;
        EXPECT_EQ(kernel.chain(std::string("ip morva-firewall ") + chain), expected) << chain;
    }
    for (const nft_sent_t& sent : kernel.sent()) {
        if (sent.type == NFT_MSG_NEWRULE) {
            EXPECT_EQ(sent.comment(), "morva-firewall");
        }
    }
    // The table, its chains and all rules are one transaction.
    EXPECT_EQ(kernel.batch_sizes().size(), 1u);
}

// In the expected lists the security-option rules come in the reverse of the divert order: 0x20,
// 0x10, 0x8 for diverts given as output, input, forward. A divert with mark 0, as {1, 4, 0}, adds
// only its n8 rule and no n1 or n2.
INSTANTIATE_TEST_SUITE_P(
    nftables, install,
    testing::Values(
        install_case_t{"no_divert", params_with({}, true),
                       {{"prerouting", prerouting(m)}, {"output", {n7(m), n6(m), n5(m)}}}},
        // The security-option rules only for a divert with a mark of its own.
        install_case_t{"output_and_input_security_option",
                       params_with({output_divert, {1, 4, 0}}, true),
                       {{"prerouting", prerouting(m)},
                        {"output", {n8(m, "output", 3), n7(m), n6(m), n5(m), n1(m, 0x8)}},
                        {"input", {n8(m, "input", 4), n2(m, 0x8, 3)}}}},
        install_case_t{"all_diverts_security_option",
                       params_with({output_divert, input_divert, forward_divert}, true),
                       {{"prerouting", prerouting(m)},
                        {"output",
                         {n8(m, "output", 3), n7(m), n6(m), n5(m), n1(m, 0x20), n1(m, 0x10), n1(m, 0x8)}},
                        {"input", {n8(m, "input", 4), n2(m, 0x20, 5), n2(m, 0x10, 4), n2(m, 0x8, 3)}},
                        {"forward", {n8(m, "forward", 5)}}}},
        install_case_t{"all_diverts",
                       params_with({output_divert, input_divert, forward_divert}, false),
                       {{"prerouting", prerouting(m)},
                        {"output", {n8(m, "output", 3), n7(m), n6(m), n5(m)}},
                        {"input", {n8(m, "input", 4)}},
                        {"forward", {n8(m, "forward", 5)}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The install is one transaction: the own table there is goes, and the new
// one comes with its chains and rules, so that no packet meets a chain
// without its rules or a queue rule of the table being replaced.
TEST(nftables, install_replaces_the_table_with_its_chains_in_one_transaction)
{
    // Each pass uses a fresh fake kernel. The second argument answers each message with an errno:
    // ENOENT for GETTABLE when the table is absent, and 0 for everything else.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "table present" : "table absent");
        nft_fake_kernel_t kernel({}, [present](const nft_sent_t& m) {
            return m.type == NFT_MSG_GETTABLE && !present ? ENOENT : 0;
        });
        install_nft_rules(params_with({}, false), sockets_of(kernel));
        const auto sent = kernel.sent();
        // The minimum is GETTABLE, NEWTABLE and the four NEWCHAIN messages; DELTABLE adds one more
        // when the table is present.
        ASSERT_GE(sent.size(), 6u);
        EXPECT_EQ(sent[0].type, NFT_MSG_GETTABLE);
        // The table lookup goes out before the transaction (batch -1), so it can decide whether a
        // DELTABLE goes into the batch.
        EXPECT_EQ(sent[0].batch, -1);
        std::size_t at = 1;
        // Family 2 is NFPROTO_IPV4, the ip family.
        if (present) {
            EXPECT_EQ(sent[at].type, NFT_MSG_DELTABLE);
            EXPECT_EQ(sent[at].family, 2);
            EXPECT_EQ(sent[at].str(NFTA_TABLE_NAME), "morva-firewall");
            ++at;
        }
        EXPECT_EQ(sent[at].type, NFT_MSG_NEWTABLE);
        EXPECT_EQ(sent[at].family, 2);
        EXPECT_EQ(sent[at].str(NFTA_TABLE_NAME), "morva-firewall");
        // CREATE without EXCL, so the kernel does not refuse the table if it already exists.
        EXPECT_EQ(sent[at].flags & (NLM_F_CREATE | NLM_F_EXCL), NLM_F_CREATE);
        ++at;

        struct chain_t {
            std::string name, type;
            std::uint32_t hook;
        };
        // The chains must follow NEWTABLE directly and in this order. The hooks are the netfilter
        // IPv4 hook numbers, and only output is a route chain.
        const chain_t chains[] = {{"prerouting", "filter", 0}, {"output", "route", 3}, {"input", "filter", 1},
                                  {"forward", "filter", 2}};
        for (std::size_t i = 0; i < 4; ++i) {
            const nft_sent_t& c = sent[at + i];
            SCOPED_TRACE(chains[i].name);
            EXPECT_EQ(c.type, NFT_MSG_NEWCHAIN);
            EXPECT_EQ(c.family, 2);
            EXPECT_EQ(c.str(NFTA_CHAIN_TABLE), "morva-firewall");
            EXPECT_EQ(c.str(NFTA_CHAIN_NAME), chains[i].name);
            EXPECT_EQ(c.str(NFTA_CHAIN_TYPE), chains[i].type);
            // No policy is sent, so each chain keeps the kernel's default.
            EXPECT_EQ(c.attributes.count(NFTA_CHAIN_POLICY), 0u);
            // NFTA_CHAIN_HOOK is a nested attribute; its payload is parsed again to reach the hook
            // number and the priority.
            auto hook = morva_test::nft_attributes(morva_test::nft_attribute(c.attributes, NFTA_CHAIN_HOOK));
            EXPECT_EQ(morva_test::be32_of(morva_test::nft_attribute(hook, NFTA_HOOK_HOOKNUM)), chains[i].hook);
            // The priority travels as an unsigned big-endian word, so it is cast to signed before
            // it is compared with -150.
            EXPECT_EQ(static_cast<std::int32_t>(
                          morva_test::be32_of(morva_test::nft_attribute(hook, NFTA_HOOK_PRIORITY))),
                      -150);
        }
        // Everything after the lookup, the DELTABLE included, must sit in the one batch numbered
        // 0.
        for (std::size_t i = 1; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].batch, 0) << "message " << i << " of type " << sent[i].type;
        EXPECT_EQ(kernel.batch_sizes().size(), 1u);
    }
}

// A revision that moves a divert to another queue: the old queue rule goes
// and the new one comes in the same transaction, and no transaction of the
// install holds a queue rule for the old number.
TEST(nftables, a_moved_queue_changes_in_one_transaction)
{
    // Each case installs `before` and then `after` on the same kernel, so the second install finds
    // the table present.
    const struct {
        const char* what;
        std::vector<steering_divert_t> before, after;
        bool security_option;
    } cases[] = {
        {"forward moves", {forward_divert}, {{2, 15, 0x20}}, false},
        {"input and forward swap", {input_divert, forward_divert}, {{1, 5, 0x10}, {2, 4, 0x20}}, true},
        {"every divert moves, security option", {output_divert, input_divert, forward_divert},
         {{3, 13, 0x8}, {1, 14, 0x10}, {2, 15, 0x20}}, true},
        {"forward turned off", {output_divert, forward_divert}, {output_divert}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nft_fake_kernel_t kernel;
        install_nft_rules(params_with(c.before, c.security_option), sockets_of(kernel));
        // These mark where the second install's messages and batches start in the kernel's
        // records.
        const std::size_t first = kernel.sent().size();
        const int batches_before = static_cast<int>(kernel.batch_sizes().size());
        install_nft_rules(params_with(c.after, c.security_option), sockets_of(kernel));
        const auto sent = kernel.sent();

        // The revision's changes: one batch, the old table's removal first.
        ASSERT_EQ(kernel.batch_sizes().size(), static_cast<std::size_t>(batches_before + 1));
        // Only batched messages count as changes; the GETTABLE query at batch -1 is left out.
        std::vector<nft_sent_t> changes;
        for (std::size_t i = first; i < sent.size(); ++i)
            if (sent[i].batch >= 0)
                changes.push_back(sent[i]);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.front().type, NFT_MSG_DELTABLE);
        for (const nft_sent_t& m : changes)
            EXPECT_EQ(m.batch, batches_before);
        // The queue numbers come from the rule text after "queue num " (10 characters). For
        // "forward moves" the set must be {15}: no rule for queue 5 may appear. For "forward
        // turned off" it must be {3}.
        std::set<unsigned> queues;
        for (const nft_sent_t& m : changes)
            if (m.type == NFT_MSG_NEWRULE) {
                const std::string rule = m.rule();
                const auto at = rule.find("queue num ");
                if (at != std::string::npos)
                    queues.insert(static_cast<unsigned>(std::stoul(rule.substr(at + 10))));
            }
        std::set<unsigned> wanted;
        for (const steering_divert_t& d : c.after)
            wanted.insert(d.queue);
        EXPECT_EQ(queues, wanted);
    }
}

// ---- the local-path rule of one chain ----

struct local_path_case_t {
    const char* name;
    // The family uses the NFPROTO numbers: 2 ip, 1 inet, 10 ip6, 7 bridge.
    std::uint8_t family;
    std::string table;
    // Without a hook the chain is a regular chain, not a base chain.
    std::optional<std::uint32_t> hook;
    std::optional<rule_t> expected; // nothing when the chain gets no rule
};

class local_path_rule : public testing::TestWithParam<local_path_case_t> {};

TEST_P(local_path_rule, is_written_for_base_chains_of_other_tables_on_the_four_hooks)
{
    const auto& c = GetParam();
    nft_fake_kernel_t kernel;
    // The message is built on the fake kernel's socket, so the test can send it without a full
    // install.
    fw::linux::nftables::utils::nft_msg_t msg(kernel.socket());
    fw::linux::nftables::nft_chain_t chain;
    chain.table = c.table;
    chain.name = "c";
    chain.hooknum = c.hook;
    add_local_path_rules(msg, chain, c.family, params_with({}, false));
    // The batch is flushed so that the added messages reach the fake kernel before sent() is read.
    msg.batch.flush_batch();

    std::vector<rule_t> rules;
    for (const nft_sent_t& sent : kernel.sent()) {
        rules.push_back(sent.rule());
        EXPECT_EQ(sent.comment(), "morva-firewall");
        // Without NLM_F_APPEND the kernel puts it at the head of the chain.
        EXPECT_EQ(sent.flags & NLM_F_APPEND, 0);
    }
    EXPECT_EQ(rules, c.expected ? std::vector<rule_t>{*c.expected} : std::vector<rule_t>{});
}

// A rule is written only on hooks 0, 1, 3 and 4 of ip or inet tables other than the own table. The
// second argument of local_path is true for output (3) and postrouting (4) and false for
// prerouting (0) and input (1). Forward, ingress, a regular chain, the own table, ip6 and bridge
// get none.
INSTANTIATE_TEST_SUITE_P(
    nftables, local_path_rule,
    testing::Values(local_path_case_t{"ip_prerouting", 2, "t", 0, local_path("ip t c", false)},
                    local_path_case_t{"ip_input", 2, "t", 1, local_path("ip t c", false)},
                    local_path_case_t{"ip_output", 2, "t", 3, local_path("ip t c", true)},
                    local_path_case_t{"ip_postrouting", 2, "t", 4, local_path("ip t c", true)},
                    local_path_case_t{"inet_input_ipv4_only", 1, "t", 1, local_path("inet t c", false)},
                    local_path_case_t{"inet_postrouting_ipv4_only", 1, "t", 4, local_path("inet t c", true)},
                    local_path_case_t{"ip_forward", 2, "t", 2, std::nullopt},
                    local_path_case_t{"inet_ingress", 1, "t", 5, std::nullopt},
                    local_path_case_t{"regular_chain", 2, "t", std::nullopt, std::nullopt},
                    local_path_case_t{"own_table", 2, "morva-firewall", 1, std::nullopt},
                    local_path_case_t{"ip6", 10, "t", 1, std::nullopt},
                    local_path_case_t{"bridge", 7, "t", 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The table and the name are read as optionals, so a chain that lacks either one throws
// std::bad_optional_access rather than writing a rule with an empty name.
TEST(nftables, local_path_needs_the_table_and_the_name_of_the_chain)
{
    nft_fake_kernel_t kernel;
    fw::linux::nftables::utils::nft_msg_t msg(kernel.socket());
    fw::linux::nftables::nft_chain_t chain;
    chain.hooknum = 1;
    chain.name = "c";
    EXPECT_THROW(add_local_path_rules(msg, chain, 2, params_with({}, false)), std::bad_optional_access);
    chain.table = "t";
    chain.name.reset();
    EXPECT_THROW(add_local_path_rules(msg, chain, 2, params_with({}, false)), std::bad_optional_access);
}

// ---- removal ----

class removal : public testing::Test {
protected:
    // Installing the recording log and setting the threshold to 0 keeps every line, each prefixed
    // with its level.
    void SetUp() override
    {
        cf_log_install(log);
        cf_log_threshold = 0;
    }
    std::shared_ptr<morva_test::recording_log_t> log = std::make_shared<morva_test::recording_log_t>();
};

TEST_F(removal, own_rules_of_both_families_are_deleted_and_unusable_replies_skipped)
{
    // GETRULE for family 2 is answered with six replies: an own rule, a rule with another comment,
    // an own rule without a handle, a message too short for nfgenmsg, one with an over-long
    // attribute, and an own rule in the own table. Any other family gets one own inet rule.
    nft_fake_kernel_t kernel([](const nft_sent_t& request, std::uint32_t seq) {
        EXPECT_EQ(request.type, NFT_MSG_GETRULE);
        if (request.family == 2)
            return std::vector<bytes_t>{
                rule_reply(seq, 2, rule_attributes("host", "inbound", 7, "morva-firewall")),
                rule_reply(seq, 2, rule_attributes("host", "inbound", 8, "someone else")),
                rule_reply(seq, 2, rule_attributes("host", "inbound", std::nullopt, "morva-firewall")),
                raw_reply(seq, {2, 0}),
                // An attribute longer than the message.
                raw_reply(seq, {2, 0, 0, 0, 0x40, 0, 1, 0}),
                rule_reply(seq, 2, rule_attributes("morva-firewall", "output", 9, "morva-firewall")),
            };
        return std::vector<bytes_t>{rule_reply(seq, 1, rule_attributes("filter", "input", 3, "morva-firewall"))};
    });
    clear_nft_rules(sockets_of(kernel));

    std::vector<std::string> deleted;
    for (const nft_sent_t& sent : kernel.sent()) {
        if (sent.type != NFT_MSG_DELRULE)
            continue;
        // The handle is a big-endian 64-bit value; its high word must be zero and its low word is
        // the rule's handle.
        const bytes_t handle = morva_test::nft_attribute(sent.attributes, NFTA_RULE_HANDLE);
        ASSERT_EQ(handle.size(), 8u);
        EXPECT_EQ(morva_test::be32_of(bytes_t(handle.begin(), handle.begin() + 4)), 0u);
        deleted.push_back(morva_test::family_name(sent.family) + " " + sent.str(NFTA_RULE_TABLE) + " "
                          + sent.str(NFTA_RULE_CHAIN) + " "
                          + std::to_string(morva_test::be32_of(bytes_t(handle.begin() + 4, handle.end()))));
    }
    // Only rules carrying the own comment go, in reply order and ip before inet. Rule 8, with
    // another comment, is neither deleted nor logged.
    EXPECT_EQ(deleted, (std::vector<std::string>{"ip host inbound 7", "ip morva-firewall output 9",
                                                 "inet filter input 3"}));

    const auto lines = log->taken();
    // One skip line each for the missing handle, the short message and the over-long attribute,
    // between the start and end lines.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "0 start clear rules");
    EXPECT_EQ(lines[1], "0 skip rule because: bad optional access");
    EXPECT_EQ(lines[2], "0 skip rule because: nf_tables message shorter than its nfgenmsg (2 bytes)");
    EXPECT_TRUE(lines[3].starts_with("0 skip rule because: ")) << lines[3];
    EXPECT_EQ(lines[4], "0 rules are cleaned");
}

// The own table is of family ip only: one of our name in family inet is
// another program's, and is never asked for.
TEST_F(removal, only_the_own_table_of_family_ip_is_deleted_and_a_refusal_is_logged)
{
    // Every message is refused with EPERM.
    nft_fake_kernel_t kernel({}, [](const nft_sent_t&) { return EPERM; });
    // The refusal must not escape clear_nft_tables; it appears only as the log line checked below.
    EXPECT_NO_THROW(clear_nft_tables(sockets_of(kernel)));
    std::vector<int> families;
    for (const nft_sent_t& sent : kernel.sent()) {
        EXPECT_EQ(sent.type, NFT_MSG_DELTABLE);
        EXPECT_EQ(sent.str(NFTA_TABLE_NAME), "morva-firewall");
        families.push_back(sent.family);
    }
    // Exactly one DELTABLE, for family ip, is sent.
    EXPECT_EQ(families, (std::vector<int>{2}));
    EXPECT_EQ(log->taken(), (std::vector<std::string>{
                                "0 start clear tables",
                                "0 delete table with error : NETLINK error received: Operation not permitted",
                                "0 tables are cleaned"}));
}

} // namespace
