// The chain checker's reaction to one notification, against a stand-in kernel:
// replies the real kernel gives rarely or never (a chain query answered by
// something else, malformed notifications), and the cases where it must not
// write at all.
#include "fw/steering/nftables_chain_checker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
using namespace morva_test;

// Notifications carry the nf_tables subsystem in the high byte and the message in the low byte, so
// the log lines below print this type as type=2566 with msg_type=6, that is 10 << 8 | 6.
constexpr std::uint16_t newrule = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE;

// Concatenates the parts in the order given. An empty list gives empty bytes.
bytes_t join(std::initializer_list<bytes_t> parts)
{
    bytes_t out;
    for (const bytes_t& p : parts)
        out += p;
    return out;
}

// The process log recorded. The modules do not load: a checker has no link
// and is driven by hand.
class checker_test_t : public testing::Test {
protected:
    void SetUp() override
    {
        // The recording log replaces the process log, so each test can read back what the checker
        // wrote. Threshold 0 lets the lines with a leading 0, which the tests expect, reach it.
        cf_log_install(log);
        cf_log_threshold = 0;
        // The modprobe program is a process-wide setting, so TearDown puts the usual path back
        // before the next test runs.
        fw::linux::nftables::utils::set_modprobe_program("/bin/false");
    }
    void TearDown() override { fw::linux::nftables::utils::set_modprobe_program("/sbin/modprobe"); }

    static steering_params_t params()
    {
        steering_params_t params;
        params.local_delivery_mark = 0x1;
        params.client_packets_mark = 0x2;
        params.server_packets_mark = 0x4;
        params.tproxy_address = 0x7f000001;
        params.tproxy_port = 8080;
        return params;
    }

    // taken() hands over the lines recorded since the previous call. The final empty check in
    // notifications_it_does_not_act_on depends on that.
    std::shared_ptr<recording_log_t> log = std::make_shared<recording_log_t>();
};

class chain_checker : public checker_test_t {
protected:
    void SetUp() override
    {
        checker_test_t::SetUp();
        checker.set_params(params());
    }

    // The notification of a rule added to host/inbound in `family`.
    void notify(std::uint8_t family, const std::string& table = "host")
    {
        // The payload starts with an nfgenmsg (family byte, version 0, resource id 0), followed by
        // the rule's attributes with handle 20 and no comment.
        bytes_t payload = {family, 0, 0, 0};
        payload += rule_attributes(table, "inbound", 20, "");
        // No socket delivers this message; the notification is fed straight into the handler.
        checker.on_message(newrule, payload.data(), payload.size());
    }

    std::vector<std::uint16_t> sent_types()
    {
        std::vector<std::uint16_t> types;
        for (const nft_sent_t& m : kernel.sent())
            types.push_back(m.type);
        return types;
    }

    // Dumps of host/inbound hold `rules`; the chain query is answered with `chain_reply`.
    std::vector<bytes_t> rules;
    std::optional<bytes_t> chain_reply;
    nft_fake_kernel_t kernel{[this](const nft_sent_t& request, std::uint32_t seq) {
        std::vector<bytes_t> out;
        if (request.type == NFT_MSG_GETRULE) {
            for (const bytes_t& attributes : rules)
                out.push_back(rule_reply(seq, request.family, attributes));
        } else if (chain_reply) {
            bytes_t reply = *chain_reply;
            // The reply's nlmsg_seq is overwritten with the request's sequence number, so the
            // reply answers that particular request.
            std::memcpy(reply.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, 4);
            out.push_back(reply);
        }
        return out;
    }};
    boost::asio::io_context io;
    nft_chain_checker_t checker{io, [this] { return kernel.socket(); }};
};

TEST_F(chain_checker, an_own_rule_behind_a_foreign_one_is_replaced_at_the_head)
{
    // Foreign rule 20 heads the chain, followed by own 5, foreign 6 and own 7. Both own rules sit
    // behind a foreign one, so handles 5 and 7 are deleted in chain order. The chain is then
    // queried, and a single local path goes in at the head.
    rules = {rule_attributes("host", "inbound", 20, "other"),
             rule_attributes("host", "inbound", 5, "morva-firewall", 20),
             rule_attributes("host", "inbound", 6, "other", 5), rule_attributes("host", "inbound", 7, "morva-firewall", 6)};
    // The chain reply names hook 1 (input), so the expected local path is the input form, with
    // false as local_path's second argument.
    chain_reply = nft_message(NFT_MSG_NEWCHAIN, 0, 0, 2, base_chain_attributes("host", "inbound", 1));
    notify(2);
    EXPECT_EQ(sent_types(), (std::vector<std::uint16_t>{NFT_MSG_GETRULE, NFT_MSG_DELRULE, NFT_MSG_DELRULE,
                                                        NFT_MSG_GETCHAIN, NFT_MSG_NEWRULE}));
    const auto sent = kernel.sent();
    // The dump asks for this chain only.
    EXPECT_EQ(sent[0].str(NFTA_RULE_TABLE), "host");
    EXPECT_EQ(sent[0].str(NFTA_RULE_CHAIN), "inbound");
    // Rule handles travel as 8-byte big-endian numbers.
    EXPECT_EQ(nft_attribute(sent[1].attributes, NFTA_RULE_HANDLE), be(5, 8));
    EXPECT_EQ(nft_attribute(sent[2].attributes, NFTA_RULE_HANDLE), be(7, 8));
    // sent[4] is the NEWRULE; its expressions are compared with the expected local path for this
    // chain.
    EXPECT_EQ(sent[4].rule(), nft_expected::local_path("ip host inbound", false));
}

TEST_F(chain_checker, an_own_rule_first_in_its_chain_ends_the_reaction)
{
    // An own rule at the head is enough. The later own rule 7, behind foreign rule 20, is left in
    // place, and nothing follows the dump.
    rules = {rule_attributes("host", "inbound", 5, "morva-firewall"), rule_attributes("host", "inbound", 20, "other", 5),
             rule_attributes("host", "inbound", 7, "morva-firewall", 20)};
    notify(1);
    EXPECT_EQ(sent_types(), std::vector<std::uint16_t>{NFT_MSG_GETRULE});
}

TEST_F(chain_checker, a_chain_query_answered_otherwise_adds_nothing)
{
    rules = {rule_attributes("host", "inbound", 20, "other"),
             rule_attributes("host", "inbound", 5, "morva-firewall", 20)};
    // The chain query is answered with a table message. The stale own rule is still deleted before
    // the query, but no new rule is written, and the refusal is the last line logged.
    chain_reply = nft_message(NFT_MSG_NEWTABLE, 0, 0, 2, attr(NFTA_TABLE_NAME, text("host")));
    notify(2);
    EXPECT_EQ(sent_types(),
              (std::vector<std::uint16_t>{NFT_MSG_GETRULE, NFT_MSG_DELRULE, NFT_MSG_GETCHAIN}));
    const auto lines = log->taken();
    EXPECT_EQ(lines.back(), "2 need NFT_MSG_NEWCHAIN msg type");
}

// Families ip6 (10) and bridge (7) log nothing. A rule in the table of the own name, and any rule
// after clear_params(), is logged on receipt but causes no request. That accounts for the two
// identical log lines.
TEST_F(chain_checker, notifications_it_does_not_act_on)
{
    notify(10); // ip6
    notify(7);  // bridge
    notify(2, "morva-firewall");
    checker.clear_params();
    notify(2);
    EXPECT_TRUE(kernel.sent().empty());
    EXPECT_EQ(log->taken(),
              (std::vector<std::string>{
                  "0 receive message (NFT_MSG_NEWRULE) : type=2566, msg_type=6, family=2, chain name = inbound",
                  "0 receive message (NFT_MSG_NEWRULE) : type=2566, msg_type=6, family=2, chain name = inbound"}));

    // Other messages of nf_tables and of other subsystems.
    const bytes_t payload = {2, 0, 0, 0};
    // A chain notification of nf_tables and a rule-typed message from the queue subsystem are
    // ignored without a log line.
    checker.on_message((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWCHAIN, payload.data(), payload.size());
    checker.on_message((NFNL_SUBSYS_QUEUE << 8) | NFT_MSG_NEWRULE, payload.data(), payload.size());
    EXPECT_TRUE(log->taken().empty());
}

TEST_F(chain_checker, foreign_messages_that_cannot_be_read_are_skipped)
{
    // Each payload is malformed in a different way. One attribute header claims 0x40 bytes while
    // only four follow. One rule has a chain but no table. One carries a user-data TLV whose
    // length byte 0x40 runs past its two-byte attribute. None of them may throw or send anything.
    struct {
        const char* name;
        bytes_t payload;
    } cases[] = {
        {"empty", {}},
        {"shorter than its nfgenmsg", {2, 0}},
        {"attribute past the end", {2, 0, 0, 0, 0x40, 0, 1, 0}},
        {"without its table", join({{2, 0, 0, 0}, attr(NFTA_RULE_CHAIN, text("inbound"))})},
        {"user data running past its attribute",
         join({{2, 0, 0, 0}, attr(NFTA_RULE_TABLE, text("host")), attr(NFTA_RULE_USERDATA, {0, 0x40, 'a', 0})})},
    };
    for (auto& k : cases) {
        // SCOPED_TRACE names the case in any failure report.
        SCOPED_TRACE(k.name);
        EXPECT_NO_THROW(checker.on_message(newrule, k.payload.data(), k.payload.size()));
    }
    EXPECT_TRUE(kernel.sent().empty());
}

TEST_F(chain_checker, a_rule_with_more_user_data_than_its_comment_is_followed)
{
    // Another program's rule at the head, an own rule behind it whose user
    // data holds another TLV after the comment.
    const bytes_t own = join({attr(NFTA_RULE_TABLE, text("host")), attr(NFTA_RULE_CHAIN, text("inbound")),
                              attr(NFTA_RULE_HANDLE, be(5, 8)), attr(NFTA_RULE_POSITION, be(20, 8)),
                              attr(NFTA_RULE_USERDATA, join({{0, 15}, text("morva-firewall"), {1, 4, 0, 0, 0, 1}}))});
    rules = {rule_attributes("host", "inbound", 20, "other"), own};
    chain_reply = nft_message(NFT_MSG_NEWCHAIN, 0, 0, 2, base_chain_attributes("host", "inbound", 1));
    bytes_t payload = {2, 0, 0, 0};
    payload += rule_attributes("host", "inbound", 20, "");
    // The notification itself carries an 8-byte user-data attribute holding a two-byte TLV of type
    // 1. It is appended after the usual attributes.
    payload.insert(payload.end(), {8, 0, NFTA_RULE_USERDATA, 0, 1, 2, 'x', 'y'});
    checker.on_message(newrule, payload.data(), payload.size());
    // The own rule 5 behind foreign rule 20 is deleted and a fresh local path is added.
    EXPECT_EQ(sent_types(),
              (std::vector<std::uint16_t>{NFT_MSG_GETRULE, NFT_MSG_DELRULE, NFT_MSG_GETCHAIN, NFT_MSG_NEWRULE}));
}

TEST_F(chain_checker, a_chain_that_refuses_the_local_path_is_skipped)
{
    // A table another program owns: the kernel refuses every change of others.
    nft_fake_kernel_t owner_kernel{[](const nft_sent_t& request, std::uint32_t seq) {
                                       std::vector<bytes_t> out;
                                       if (request.type == NFT_MSG_GETCHAIN)
                                           out.push_back(nft_message(NFT_MSG_NEWCHAIN, 0, seq, 2,
                                                                     base_chain_attributes("host", "inbound", 1)));
                                       return out;
                                   },
                                   [](const nft_sent_t& m) { return m.type == NFT_MSG_NEWRULE ? EPERM : 0; }};
    nft_chain_checker_t owner_checker{io, [&] { return owner_kernel.socket(); }};
    owner_checker.set_params(params());
    bytes_t payload = {2, 0, 0, 0};
    payload += rule_attributes("host", "inbound", 20, "");
    // The refused NEWRULE must end the reaction without an exception.
    EXPECT_NO_THROW(owner_checker.on_message(newrule, payload.data(), payload.size()));
    std::vector<std::uint16_t> types;
    for (const nft_sent_t& m : owner_kernel.sent())
        types.push_back(m.type);
    // The NEWRULE is still sent once; the refusal just stops the reaction there.
    EXPECT_EQ(types, (std::vector<std::uint16_t>{NFT_MSG_GETRULE, NFT_MSG_GETCHAIN, NFT_MSG_NEWRULE}));
}

TEST_F(chain_checker, a_failed_link_ends_with_its_error_described)
{
    try {
        // on_error turns the link's error into a boost system_error, prefixed with "chain check
        // netlink: ".
        checker.on_error(boost::system::error_code(ENOMEM, boost::system::system_category()));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOMEM);
        EXPECT_STREQ(e.what(), "chain check netlink: Cannot allocate memory [system:12]");
    }
}

// ---- the own table and a resync ----

class chain_checker_resync : public checker_test_t {
protected:
    void SetUp() override
    {
        checker_test_t::SetUp();
        checker.set_params(params());
    }

    std::vector<nft_sent_t> sent_of(std::uint16_t type)
    {
        std::vector<nft_sent_t> out;
        for (const nft_sent_t& m : kernel.sent())
            if (m.type == type)
                out.push_back(m);
        return out;
    }
    // Builds a DELTABLE notification naming `name` in `family`, which defaults to ip (2).
    void table_deleted(const std::string& name, std::uint8_t family = 2)
    {
        bytes_t payload = {family, 0, 0, 0};
        payload += attr(NFTA_TABLE_NAME, text(name));
        checker.on_message((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELTABLE, payload.data(), payload.size());
    }

    // While this is false, every GETTABLE query is refused with ENOENT, as it is when the own
    // table is missing.
    bool own_table_present = true;
    // Base chains on every hook, a regular chain, the own table's chain.
    nft_fake_kernel_t kernel{
        [](const nft_sent_t& request, std::uint32_t seq) {
            std::vector<bytes_t> out;
            // A dump of ip chains gives base chains on input (hook 1) and forward (hook 2), a
            // regular chain without a hook, and the own table's input chain. Any other family's
            // dump gives one inet output chain (hook 3). A single-chain query is echoed back with
            // hook 1 for ip and 3 otherwise.
            if (request.type == NFT_MSG_GETCHAIN && (request.flags & NLM_F_DUMP) == NLM_F_DUMP) {
                if (request.family == 2) {
                    out.push_back(nft_message(NFT_MSG_NEWCHAIN, NLM_F_MULTI, seq, 2,
                                              base_chain_attributes("host", "inbound", 1)));
                    out.push_back(nft_message(NFT_MSG_NEWCHAIN, NLM_F_MULTI, seq, 2,
                                              base_chain_attributes("host", "through", 2)));
                    const bytes_t regular = join({attr(NFTA_CHAIN_TABLE, text("host")), attr(NFTA_CHAIN_NAME, text("regular"))});
                    out.push_back(nft_message(NFT_MSG_NEWCHAIN, NLM_F_MULTI, seq, 2, regular));
                    out.push_back(nft_message(NFT_MSG_NEWCHAIN, NLM_F_MULTI, seq, 2,
                                              base_chain_attributes("morva-firewall", "input", 1)));
                } else {
                    out.push_back(nft_message(NFT_MSG_NEWCHAIN, NLM_F_MULTI, seq, 1,
                                              base_chain_attributes("filter", "out", 3)));
                }
            } else if (request.type == NFT_MSG_GETCHAIN) {
                out.push_back(nft_message(NFT_MSG_NEWCHAIN, 0, seq, request.family,
                                          base_chain_attributes(request.str(NFTA_CHAIN_TABLE),
                                                                request.str(NFTA_CHAIN_NAME),
                                                                request.family == 2 ? 1 : 3)));
            }
            return out;
        },
        [this](const nft_sent_t& m) { return m.type == NFT_MSG_GETTABLE && !own_table_present ? ENOENT : 0; }};
    boost::asio::io_context io;
    nft_chain_checker_t checker{io, [this] { return kernel.socket(); }};
};

TEST_F(chain_checker_resync, every_base_chain_of_ip_and_inet_gets_its_local_path_and_a_missing_table_returns)
{
    own_table_present = false;
    // resync() walks every base chain. Only input and output hooks get a local path here, so
    // forward, the regular chain and the own table's chain do not. Because the own table is
    // missing, it is created again, with its four prerouting rules.
    checker.resync();
    std::vector<std::string> chains;
    // Rules written into the own table are left out, so only the local paths are compared.
    for (const nft_sent_t& m : sent_of(NFT_MSG_NEWRULE))
        if (m.str(NFTA_RULE_TABLE) != "morva-firewall")
            chains.push_back(family_name(m.family) + " " + m.str(NFTA_RULE_TABLE) + " " + m.str(NFTA_RULE_CHAIN));
    EXPECT_EQ(chains, (std::vector<std::string>{"ip host inbound", "inet filter out"}));
    ASSERT_EQ(sent_of(NFT_MSG_NEWTABLE).size(), 1u);
    EXPECT_EQ(sent_of(NFT_MSG_NEWTABLE)[0].str(NFTA_TABLE_NAME), "morva-firewall");
    EXPECT_EQ(kernel.chain("ip morva-firewall prerouting").size(), 4u);
    const auto lines = log->taken();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "3 nftables table morva-firewall was deleted by another program; installing it again"),
              lines.end());
}

TEST_F(chain_checker_resync, a_deleted_own_table_is_installed_again_only_while_missing)
{
    table_deleted("morva-firewall"); // our own configuration replaced it: it is there again
    table_deleted("host");
    // Family 1 is inet, and the own table is an ip table, so this deletion and the one of "host"
    // cause no query. That is why exactly one GETTABLE is counted.
    table_deleted("morva-firewall", 1);
    EXPECT_EQ(sent_of(NFT_MSG_GETTABLE).size(), 1u);
    EXPECT_TRUE(sent_of(NFT_MSG_NEWTABLE).empty());

    own_table_present = false;
    // Now GETTABLE fails with ENOENT, so the own table is installed again; its output chain holds
    // three rules.
    table_deleted("morva-firewall");
    EXPECT_EQ(sent_of(NFT_MSG_NEWTABLE).size(), 1u);
    EXPECT_EQ(kernel.chain("ip morva-firewall output").size(), 3u);

    // After a switch to manual configuration the table is the administrator's business.
    checker.clear_params();
    table_deleted("morva-firewall");
    // Without parameters, the deletion leads to no reinstall, and the count stays at one.
    EXPECT_EQ(sent_of(NFT_MSG_NEWTABLE).size(), 1u);
}

} // namespace
