// Stand-in for pellad: listens on a UNIX socket for the daemon's pellad link,
// receives each frame with its two descriptors (paired with frames in arrival
// order) and relays bytes both ways between the client's and the server's
// socket, passing each end of stream on as a half-close. It never writes on
// the link. With --frames it also prints each frame's settings and rule set
// variables and each end of stream; without, it relays quietly, so that a
// benchmark of the daemon does not measure the stand-in's printing.
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "common/read_with_descriptors.hpp"
#include "common/scoped_fd.hpp"
#include "pellad_client_ipc.pb.h"
#include "tools/pellad-standin/relay.hpp"
#include "tools/pellad-standin/say.hpp"
#include "tools/pellad-standin/serve.hpp"

namespace {

using boost::asio::local::stream_protocol;

using pellad_standin::say;

// --frames: a line for every frame and every end of stream.
bool print_frames = false;

std::string describe(const pd::ClientMessage& m)
{
    std::string text = "scan_timeout=" + std::to_string(m.scan_timeout()) +
                       " heuristic_analysis=" + std::to_string(m.heuristic_analysis()) +
                       " packer_max_level=" + std::to_string(m.packer_max_level()) +
                       " archive_max_level=" + std::to_string(m.archive_max_level()) +
                       " mail_max_level=" + std::to_string(m.mail_max_level()) +
                       " container_max_level=" + std::to_string(m.container_max_level()) +
                       " max_compression_ratio=" + std::to_string(m.max_compression_ratio()) +
                       " block_unchecked=" + std::to_string(m.block_unchecked()) +
                       " inspect=" + std::to_string(m.inspect_http()) + std::to_string(m.inspect_pop3()) +
                       std::to_string(m.inspect_imap()) + std::to_string(m.inspect_smtp()) +
                       std::to_string(m.inspect_ftp()) +
                       " rules=" + std::to_string(m.rule_set().rule_size());
    return text;
}

// One pellad link from the daemon: a byte stream of frames whose descriptors
// arrive with each frame's first bytes.
class link_t : public std::enable_shared_from_this<link_t> {
public:
    link_t(boost::asio::io_context& io, pellad_standin::relay_t& relay, stream_protocol::socket socket, int number)
        : io_(io), relay_(relay), socket_(std::move(socket)), number_(number)
    {
    }

    void start() { wait(); }

private:
    void wait()
    {
        socket_.async_wait(stream_protocol::socket::wait_read,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               if (ec)
                                   return say(self->name() + ": " + ec.message());
                               if (self->receive())
                                   self->wait();
                           });
    }

    // Returns false once the link is over.
    bool receive()
    {
        fw::util::descriptor_read_t read = fw::util::read_with_descriptors(socket_.native_handle(), stream_);
        if (read.bytes < 0) {
            if (read.error == EAGAIN || read.error == EINTR)
                return true;
            say(name() + ": recvmsg: " + std::strerror(read.error));
            return false;
        }
        for (fw::util::descriptor_read_t::batch_t& batch : read.batches)
            for (fw::util::scoped_fd_t& fd : batch.fds)
                descriptors_.push_back(std::move(fd));
        if (read.truncated)
            say(name() + ": descriptors lost (control data truncated)");
        if (read.bytes == 0) {
            say(name() + ": closed by the daemon" +
                (stream_.empty() ? std::string() : " inside a frame"));
            return false;
        }
        return frames();
    }

    bool frames()
    {
        std::size_t offset = 0;
        bool ok = true;
        while (ok && stream_.size() - offset >= 4) {
            std::uint32_t length;
            std::memcpy(&length, stream_.data() + offset, 4);
            if (stream_.size() - offset - 4 < length)
                break;
            ok = frame(stream_.data() + offset + 4, length);
            offset += 4 + length;
        }
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(offset));
        return ok;
    }

    bool frame(const unsigned char* data, std::uint32_t length)
    {
        ++frames_;
        const std::string label = name() + " frame " + std::to_string(frames_);
        pd::ClientMessage message;
        if (!message.ParseFromArray(data, static_cast<int>(length))) {
            say(label + ": unparsable pd.ClientMessage");
            return false;
        }
        if (descriptors_.size() < 2) {
            say(label + ": arrived without its two descriptors");
            return false;
        }
        fw::util::scoped_fd_t client = std::move(descriptors_.front());
        descriptors_.pop_front();
        fw::util::scoped_fd_t server = std::move(descriptors_.front());
        descriptors_.pop_front();
        // The relay first, the report after: the client's first bytes are
        // usually waiting already, and go to the server before it.
        relay_.start(std::move(client), std::move(server), label);
        if (!print_frames)
            return true;
        boost::asio::post(io_, [label, message = std::move(message)] {
            std::vector<std::string> lines{label + ": " + pd::ClientMessage::ClientMessageTag_Name(message.tag())
                                           + " " + describe(message)};
            for (const auto& variable : message.rule_set().variable())
                lines.push_back(label + ": variable " + variable.ShortDebugString());
            say(lines);
        });
        return true;
    }

    std::string name() const { return "link " + std::to_string(number_); }

    boost::asio::io_context& io_;
    pellad_standin::relay_t& relay_;
    stream_protocol::socket socket_;
    int number_;
    std::vector<unsigned char> stream_;
    std::deque<fw::util::scoped_fd_t> descriptors_;
    int frames_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    int status = 0;
    const auto vm = standin::parse_command_line(
        argc, argv, "pellad-standin", {{"socket", "UNIX socket path to listen on (replaced if it exists)"}}, status,
        {{"frames", "print every frame (settings and rule set variables) and every end of stream"}});
    if (!vm)
        return status;
    print_frames = vm->count("frames") > 0;
    const std::string path = (*vm)["socket"].as<std::string>();
    std::optional<pellad_standin::relay_t> relay;
    try {
        relay.emplace(print_frames);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return standin::serve("pellad-standin", path,
                          [&](boost::asio::io_context& io) {
        return std::make_unique<standin::listener_t>(
            io, path, "pellad-standin", [&io, &relay](stream_protocol::socket socket, int number) {
                std::make_shared<link_t>(io, *relay, std::move(socket), number)->start();
            });
    });
}
