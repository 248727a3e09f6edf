#include "media/decoder/MediaCodec.h"

#include "media/decoder/ImageCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace quorvel::MediaCodec {

namespace {

using DecoderProtocol::Operation;
using DecoderProtocol::Request;
using DecoderProtocol::Response;
using DecoderProtocol::Status;

// Only the containers and codecs messages carry, each asked only about its own bytes: FFmpeg's other
// demuxers and decoders are far less used, and the bytes come from anyone.
constexpr const char* containers = "mov,mp4,m4a,3gp,3g2,mj2,caf,ogg,matroska,webm,amr,mp3,wav,aac,flac,avi";
constexpr const char* codecs =
    "opus,aac,mp3,mp3float,amrnb,amrwb,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,"
    "pcm_f32le,pcm_f32be,pcm_alaw,pcm_mulaw,alac,flac,vorbis,adpcm_ima_qt,hevc,h264,"
    "mjpeg,prores,vp8,vp9,mpeg4";
// What a conversion may produce; the frame to the agent holds a little more.
constexpr size_t maxOutputBytes = size_t{400} << 20;
constexpr int voiceBitRate = 32'000;
constexpr int videoBitRate = 1'500'000;
constexpr int64_t longestSide = 1280;
constexpr int posterQuality = 82;
// Threads of a video's decoder and encoder: the agent runs one decoder per two cores, and a clip is
// made while someone waits for it.
constexpr int codecThreads = 4;

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct ScalerCloser {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct FifoCloser {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct IOCloser {
    void operator()(AVIOContext* io) const {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using Input = std::unique_ptr<AVFormatContext, FormatCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;
using IO = std::unique_ptr<AVIOContext, IOCloser>;

// Why a conversion stopped; the bytes did not hold what they claimed, or the work was refused.
struct Refusal {
    Status status = Status::notAnImage;
    std::string detail;
};

// The source, read from memory: the decoder opens no file.
struct MemoryInput {
    const std::string* bytes = nullptr;
    int64_t at = 0;

    static int read(void* opaque, uint8_t* into, int size) {
        auto* self = static_cast<MemoryInput*>(opaque);
        int64_t left = static_cast<int64_t>(self->bytes->size()) - self->at;
        if (left <= 0)
            return AVERROR_EOF;
        int count = static_cast<int>(std::min<int64_t>(left, size));
        std::memcpy(into, self->bytes->data() + self->at, static_cast<size_t>(count));
        self->at += count;
        return count;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<MemoryInput*>(opaque);
        auto size = static_cast<int64_t>(self->bytes->size());
        if (whence & AVSEEK_SIZE)
            return size;
        int64_t to = (whence & 3) == SEEK_SET   ? offset
                     : (whence & 3) == SEEK_CUR ? self->at + offset
                                                : size + offset;
        if (to < 0 || to > size)
            return AVERROR(EINVAL);
        self->at = to;
        return to;
    }
};

// The result, written to memory, seekable (the MP4 muxer goes back to its header).
struct MemoryOutput {
    std::string bytes;
    int64_t at = 0;
    bool overflowed = false;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int write(void* opaque, const uint8_t* from, int size){
#else
    static int write(void* opaque, uint8_t* from, int size) {
#endif
        auto* self = static_cast<MemoryOutput*>(opaque);
    auto end = static_cast<size_t>(self->at) + static_cast<size_t>(size);
    if (end > maxOutputBytes) {
        self->overflowed = true;
        return AVERROR(ENOSPC);
    }
    if (end > self->bytes.size())
        self->bytes.resize(end);
    std::memcpy(self->bytes.data() + self->at, from, static_cast<size_t>(size));
    self->at = static_cast<int64_t>(end);
    return size;
} static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<MemoryOutput*>(opaque);
    auto size = static_cast<int64_t>(self->bytes.size());
    if (whence & AVSEEK_SIZE)
        return size;
    int64_t to = (whence & 3) == SEEK_SET   ? offset
                 : (whence & 3) == SEEK_CUR ? self->at + offset
                                            : size + offset;
    if (to < 0)
        return AVERROR(EINVAL);
    self->at = to;
    return to;
}
}; // namespace

IO memoryIO(void* opaque, bool writing) {
    constexpr int bufferBytes = 65536;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferBytes));
    if (!buffer)
        return nullptr;
    AVIOContext* io = writing ? avio_alloc_context(buffer, bufferBytes, 1, opaque, nullptr,
                                                   &MemoryOutput::write, &MemoryOutput::seek)
                              : avio_alloc_context(buffer, bufferBytes, 0, opaque, &MemoryInput::read,
                                                   nullptr, &MemoryInput::seek);
    if (!io)
        av_free(buffer);
    return IO(io);
}

std::string secondsText(int64_t seconds) {
    return std::to_string(seconds) + " s";
}

// The source opened and its streams found, within the request's limits.
struct Source {
    MemoryInput memory;
    IO io;
    Input format;
    int audio = -1;
    int video = -1;
    int64_t durationMilliseconds = 0;
};

std::optional<Refusal> open(Source& source, const std::string& bytes, const Request& request) {
    source.memory.bytes = &bytes;
    source.io = memoryIO(&source.memory, false);
    AVFormatContext* format = avformat_alloc_context();
    if (!source.io || !format) {
        avformat_free_context(format);
        return Refusal{};
    }
    format->pb = source.io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", containers, 0);
    av_dict_set(&options, "codec_whitelist", codecs, 0);
    int opened = avformat_open_input(&format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return Refusal{}; // freed by avformat_open_input
    source.format.reset(format);
    if (avformat_find_stream_info(format, nullptr) < 0)
        return Refusal{};
    source.audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    source.video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (source.audio < 0 && source.video < 0)
        return Refusal{};
    // A still picture in the file (a cover) is not a video.
    if (source.video >= 0 && (format->streams[source.video]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        source.video = -1;
    int64_t duration = format->duration != AV_NOPTS_VALUE ? format->duration / 1000 : 0;
    source.durationMilliseconds = std::max<int64_t>(duration, 0);
    if (source.durationMilliseconds > request.limits.maxDurationSeconds * 1000)
        return Refusal{Status::tooLarge, secondsText(source.durationMilliseconds / 1000) +
                                             " long, over the limit of " +
                                             secondsText(request.limits.maxDurationSeconds)};
    if (source.video >= 0) {
        const AVCodecParameters* video = format->streams[source.video]->codecpar;
        int64_t width = video->width, height = video->height;
        std::string size = std::to_string(width) + " × " + std::to_string(height) + " pixels";
        if (std::max(width, height) > request.limits.maxSide)
            return Refusal{Status::tooLarge, size + ", over the limit of " +
                                                 std::to_string(request.limits.maxSide) + " pixels a side"};
        if (width * height > request.limits.maxPixels)
            return Refusal{Status::tooLarge, size + ", over the limit of " +
                                                 std::to_string(request.limits.maxPixels / 1'000'000) +
                                                 " megapixels"};
    }
    return std::nullopt;
}

// Past this presentation time the source is longer than its header said and than the limits allow.
bool pastLimit(const AVStream* stream, int64_t pts, const Request& request) {
    if (pts == AV_NOPTS_VALUE)
        return false;
    return av_rescale_q(pts, stream->time_base, AVRational{1, 1}) > request.limits.maxDurationSeconds;
}

Refusal tooLong(const Request& request) {
    return Refusal{Status::tooLarge,
                   "longer than the limit of " + secondsText(request.limits.maxDurationSeconds)};
}

Codec openDecoder(const AVStream* stream, bool threads) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return nullptr;
    Codec context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0)
        return nullptr;
    context->pkt_timebase = stream->time_base;
    if (threads)
        context->thread_count = codecThreads;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "codec_whitelist", codecs, 0);
    int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0)
        return nullptr;
    return context;
}

// The quarter turns clockwise that show the video upright (its display matrix).
int quarterTurns(const AVStream* stream) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    const AVPacketSideData* side = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    const auto* matrix =
        side && side->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(side->data) : nullptr;
#else
    size_t size = 0;
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (size < 9 * sizeof(int32_t))
        matrix = nullptr;
#endif
    if (!matrix)
        return 0;
    double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise))
        return 0;
    long turns = std::lround(-counterClockwise / 90.0);
    return static_cast<int>(((turns % 4) + 4) % 4);
}

// A muxer writing to memory.
struct Sink {
    MemoryOutput memory;
    IO io;
    Output format;
};

bool openSink(Sink& sink, const char* muxer) {
    AVFormatContext* format = nullptr;
    if (avformat_alloc_output_context2(&format, nullptr, muxer, nullptr) < 0 || !format)
        return false;
    sink.format.reset(format);
    sink.io = memoryIO(&sink.memory, true);
    if (!sink.io)
        return false;
    format->pb = sink.io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Without it the Ogg and Matroska muxers draw their serial numbers and ids from /dev/urandom, a path
    // the confinement forbids; fixed ones are as good for a file made once.
    format->flags |= AVFMT_FLAG_BITEXACT;
    return true;
}

std::optional<std::string> finish(Sink& sink) {
    if (av_write_trailer(sink.format.get()) < 0)
        return std::nullopt;
    avio_flush(sink.io.get());
    if (sink.memory.overflowed || sink.memory.bytes.empty())
        return std::nullopt;
    return std::move(sink.memory.bytes);
}

// The identification header Ogg carries before Opus packets, which CAF has no place for: the channels,
// the samples the decoder drops at the start, the input's rate, no gain, the mapping of one or two
// channels.
bool giveOpusHead(AVCodecParameters& codec) {
    int channels = codec.ch_layout.nb_channels;
    if (channels < 1 || channels > 2)
        return false;
    uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
    auto preSkip = static_cast<uint16_t>(std::clamp(codec.initial_padding, 0, 65535));
    auto rate = static_cast<uint32_t>(codec.sample_rate > 0 ? codec.sample_rate : 48000);
    head[10] = static_cast<uint8_t>(preSkip & 0xFF);
    head[11] = static_cast<uint8_t>(preSkip >> 8);
    for (int i = 0; i < 4; ++i)
        head[12 + i] = static_cast<uint8_t>((rate >> (8 * i)) & 0xFF);
    av_freep(&codec.extradata);
    codec.extradata = static_cast<uint8_t*>(av_mallocz(sizeof head + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec.extradata)
        return false;
    std::memcpy(codec.extradata, head, sizeof head);
    codec.extradata_size = sizeof head;
    return true;
}

// Opus and AAC as they are, in a container browsers read.
std::optional<std::string> remuxed(Source& source, const char* muxer) {
    Sink sink;
    if (!openSink(sink, muxer))
        return std::nullopt;
    AVStream* in = source.format->streams[source.audio];
    AVStream* out = avformat_new_stream(sink.format.get(), nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
        return std::nullopt;
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    if (out->codecpar->codec_id == AV_CODEC_ID_OPUS && out->codecpar->extradata_size < 19 &&
        !giveOpusHead(*out->codecpar))
        return std::nullopt;
    if (avformat_write_header(sink.format.get(), nullptr) < 0)
        return std::nullopt;
    Packet packet(av_packet_alloc());
    while (av_read_frame(source.format.get(), packet.get()) >= 0) {
        if (packet->stream_index == source.audio) {
            av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
            packet->stream_index = 0;
            packet->pos = -1;
            if (av_interleaved_write_frame(sink.format.get(), packet.get()) < 0)
                return std::nullopt;
        }
        av_packet_unref(packet.get());
    }
    return finish(sink);
}

// An audio encoder fed from any decoded sound: resampled to what it takes and cut into its frame size.
class AudioEncoder {
public:
    bool open(const char* name, AVFormatContext* output, const AVCodecContext& decoder, int bitRate) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec)
            return false;
        m_encoder.reset(avcodec_alloc_context3(codec));
        if (!m_encoder)
            return false;
        int channels = std::clamp(decoder.ch_layout.nb_channels, 1, 2);
        av_channel_layout_default(&m_encoder->ch_layout, channels);
        m_encoder->sample_rate =
            std::string_view(name) == "libopus" ? 48000 : std::clamp(decoder.sample_rate, 8000, 48000);
        m_encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        m_encoder->bit_rate = bitRate;
        m_encoder->time_base = AVRational{1, m_encoder->sample_rate};
        if (output->oformat->flags & AVFMT_GLOBALHEADER)
            m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(m_encoder.get(), codec, nullptr) < 0)
            return false;
        m_stream = avformat_new_stream(output, nullptr);
        if (!m_stream || avcodec_parameters_from_context(m_stream->codecpar, m_encoder.get()) < 0)
            return false;
        m_stream->time_base = m_encoder->time_base;
        SwrContext* resampler = nullptr;
        if (swr_alloc_set_opts2(&resampler, &m_encoder->ch_layout, m_encoder->sample_fmt,
                                m_encoder->sample_rate, const_cast<AVChannelLayout*>(&decoder.ch_layout),
                                decoder.sample_fmt, decoder.sample_rate, 0, nullptr) < 0)
            return false;
        m_resampler.reset(resampler);
        if (swr_init(resampler) < 0)
            return false;
        m_fifo.reset(av_audio_fifo_alloc(m_encoder->sample_fmt, channels, 4096));
        return m_fifo != nullptr;
    }

    AVStream* stream() const { return m_stream; }

    // Takes a decoded frame (none at the end) and writes what the encoder makes.
    bool add(const AVFrame* decoded, AVFormatContext* output) {
        int channels = m_encoder->ch_layout.nb_channels;
        int room = decoded ? swr_get_out_samples(m_resampler.get(), decoded->nb_samples)
                           : swr_get_out_samples(m_resampler.get(), 0);
        if (room > 0) {
            uint8_t** converted = nullptr;
            if (av_samples_alloc_array_and_samples(&converted, nullptr, channels, room, m_encoder->sample_fmt,
                                                   0) < 0)
                return false;
            int made = swr_convert(m_resampler.get(), converted, room,
                                   decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr,
                                   decoded ? decoded->nb_samples : 0);
            bool kept = made < 0 ||
                        av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(converted), made) >= made;
            av_freep(&converted[0]);
            av_freep(&converted);
            if (made < 0 || !kept)
                return false;
        }
        int frameSize = m_encoder->frame_size > 0 ? m_encoder->frame_size : 1024;
        while (av_audio_fifo_size(m_fifo.get()) >= frameSize ||
               (!decoded && av_audio_fifo_size(m_fifo.get()) > 0)) {
            int count = std::min(frameSize, av_audio_fifo_size(m_fifo.get()));
            Frame frame(av_frame_alloc());
            frame->nb_samples = count;
            av_channel_layout_copy(&frame->ch_layout, &m_encoder->ch_layout);
            frame->format = m_encoder->sample_fmt;
            frame->sample_rate = m_encoder->sample_rate;
            if (av_frame_get_buffer(frame.get(), 0) < 0 ||
                av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), count) < count)
                return false;
            frame->pts = m_samples;
            m_samples += count;
            if (!send(frame.get(), output))
                return false;
        }
        return decoded || send(nullptr, output);
    }

private:
    bool send(const AVFrame* frame, AVFormatContext* output) {
        if (avcodec_send_frame(m_encoder.get(), frame) < 0)
            return false;
        Packet packet(av_packet_alloc());
        for (;;) {
            int got = avcodec_receive_packet(m_encoder.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
                return false;
            av_packet_rescale_ts(packet.get(), m_encoder->time_base, m_stream->time_base);
            packet->stream_index = m_stream->index;
            if (av_interleaved_write_frame(output, packet.get()) < 0)
                return false;
        }
    }

    Codec m_encoder;
    AVStream* m_stream = nullptr;
    std::unique_ptr<SwrContext, ResamplerCloser> m_resampler;
    std::unique_ptr<AVAudioFifo, FifoCloser> m_fifo;
    int64_t m_samples = 0;
};

// Every frame the decoder makes of one packet (none: the end), handed to `use`; false when `use` or the
// decoder failed.
template <typename Use> bool decode(AVCodecContext* decoder, const AVPacket* packet, Use&& use) {
    int sent = avcodec_send_packet(decoder, packet);
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF)
        return packet != nullptr; // a damaged packet is skipped, as players do
    Frame frame(av_frame_alloc());
    for (;;) {
        int got = avcodec_receive_frame(decoder, frame.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return true;
        if (got < 0)
            return false;
        bool ok = use(frame.get());
        av_frame_unref(frame.get());
        if (!ok)
            return false;
    }
}

// Any other sound, decoded and encoded anew as Opus in Ogg.
std::variant<std::string, Refusal> reencodedSound(Source& source, const Request& request) {
    AVStream* in = source.format->streams[source.audio];
    Codec decoder = openDecoder(in, false);
    if (!decoder)
        return Refusal{};
    Sink sink;
    AudioEncoder encoder;
    if (!openSink(sink, "ogg") || !encoder.open("libopus", sink.format.get(), *decoder, voiceBitRate) ||
        avformat_write_header(sink.format.get(), nullptr) < 0)
        return Refusal{};
    Packet packet(av_packet_alloc());
    bool tooLongNow = false;
    auto take = [&](AVFrame* frame) {
        if (pastLimit(in, frame->best_effort_timestamp, request)) {
            tooLongNow = true;
            return false;
        }
        return encoder.add(frame, sink.format.get());
    };
    while (av_read_frame(source.format.get(), packet.get()) >= 0) {
        bool ok = packet->stream_index != source.audio || decode(decoder.get(), packet.get(), take);
        av_packet_unref(packet.get());
        if (!ok)
            return tooLongNow ? tooLong(request) : Refusal{};
    }
    if (!decode(decoder.get(), nullptr, take) || !encoder.add(nullptr, sink.format.get()))
        return tooLongNow ? tooLong(request) : Refusal{};
    auto bytes = finish(sink);
    if (!bytes)
        return Refusal{};
    return std::move(*bytes);
}

Response answered(std::string bytes, const char* mimeType, int64_t durationMilliseconds) {
    Response response;
    response.status = Status::ok;
    response.bytes = std::move(bytes);
    response.mimeType = mimeType;
    response.durationMilliseconds = durationMilliseconds;
    return response;
}

Response refused(const Refusal& refusal) {
    Response response;
    response.status = refusal.status;
    response.detail = refusal.detail;
    return response;
}

Response sound(Source& source, const std::string& bytes, const Request& request) {
    if (source.audio < 0)
        return refused({});
    AVCodecID codec = source.format->streams[source.audio]->codecpar->codec_id;
    if (codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_AAC) {
        bool opus = codec == AV_CODEC_ID_OPUS;
        if (auto remux = remuxed(source, opus ? "ogg" : "ipod"))
            return answered(std::move(*remux), opus ? "audio/ogg" : "audio/mp4", source.durationMilliseconds);
        // Not as it is (an Opus stream without the header Ogg needs, say): from the start, re-encoded.
        Source again;
        if (auto refusal = open(again, bytes, request))
            return refused(*refusal);
        auto made = reencodedSound(again, request);
        if (auto* refusal = std::get_if<Refusal>(&made))
            return refused(*refusal);
        return answered(std::move(std::get<std::string>(made)), "audio/ogg", again.durationMilliseconds);
    }
    auto made = reencodedSound(source, request);
    if (auto* refusal = std::get_if<Refusal>(&made))
        return refused(*refusal);
    return answered(std::move(std::get<std::string>(made)), "audio/ogg", source.durationMilliseconds);
}

// A decoded frame as 8-bit planes of `format` at `width` × `height`.
Frame scaled(const AVFrame* frame, int width, int height, AVPixelFormat format, SwsContext*& scaler) {
    scaler =
        sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                             width, height, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
        return nullptr;
    Frame out(av_frame_alloc());
    out->format = format;
    out->width = width;
    out->height = height;
    if (av_frame_get_buffer(out.get(), 0) < 0)
        return nullptr;
    if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize) < 0)
        return nullptr;
    return out;
}

// One plane turned by quarter turns clockwise into `to`.
void turnPlane(const uint8_t* from, int fromStride, int width, int height, uint8_t* to, int toStride,
               int turns) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t value = from[y * fromStride + x];
            int tx = x, ty = y;
            if (turns == 1) {
                tx = height - 1 - y;
                ty = x;
            } else if (turns == 2) {
                tx = width - 1 - x;
                ty = height - 1 - y;
            } else if (turns == 3) {
                tx = y;
                ty = width - 1 - x;
            }
            to[ty * toStride + tx] = value;
        }
}

Frame turned(const AVFrame* frame, int turns) {
    if (turns == 0)
        return Frame(av_frame_clone(frame));
    Frame out(av_frame_alloc());
    out->format = frame->format;
    bool sideways = turns % 2 == 1;
    out->width = sideways ? frame->height : frame->width;
    out->height = sideways ? frame->width : frame->height;
    if (av_frame_get_buffer(out.get(), 0) < 0)
        return nullptr;
    for (int plane = 0; plane < 3; ++plane) {
        int shift = plane == 0 ? 0 : 1; // 4:2:0
        turnPlane(frame->data[plane], frame->linesize[plane], frame->width >> shift, frame->height >> shift,
                  out->data[plane], out->linesize[plane], turns);
    }
    return out;
}

// The first frame of the video.
std::variant<Frame, Refusal> firstFrame(Source& source) {
    AVStream* in = source.format->streams[source.video];
    Codec decoder = openDecoder(in, true);
    if (!decoder)
        return Refusal{};
    Packet packet(av_packet_alloc());
    Frame first;
    auto take = [&](AVFrame* frame) {
        first.reset(av_frame_clone(frame));
        return false; // one is enough
    };
    while (!first && av_read_frame(source.format.get(), packet.get()) >= 0) {
        if (packet->stream_index == source.video)
            decode(decoder.get(), packet.get(), take);
        av_packet_unref(packet.get());
    }
    if (!first)
        decode(decoder.get(), nullptr, take);
    if (!first)
        return Refusal{};
    return first;
}

Response poster(Source& source, const Request& request) {
    if (source.video < 0)
        return refused({});
    auto made = firstFrame(source);
    if (auto* refusal = std::get_if<Refusal>(&made))
        return refused(*refusal);
    Frame& frame = std::get<Frame>(made);
    SwsContext* scaler = nullptr;
    Frame rgb = scaled(frame.get(), frame->width, frame->height, AV_PIX_FMT_RGB24, scaler);
    sws_freeContext(scaler);
    if (!rgb)
        return refused({});
    int turns = quarterTurns(source.format->streams[source.video]);
    auto jpeg = ImageCodec::encodeRGB(rgb->data[0], rgb->linesize[0], rgb->width, rgb->height, turns,
                                      std::clamp<int64_t>(request.size, 32, 8192), posterQuality);
    if (!jpeg)
        return refused({});
    return answered(std::move(*jpeg), "image/jpeg", source.durationMilliseconds);
}

// The picture's size on the way out: upright, its shorter side at most `shortSide`, its longer at most
// 1280, never enlarged, even.
std::pair<int, int> fittedSize(int width, int height, int64_t shortSide) {
    double scale = std::min({1.0, static_cast<double>(shortSide) / std::min(width, height),
                             static_cast<double>(longestSide) / std::max(width, height)});
    auto even = [](double value) { return std::max(2, static_cast<int>(std::lround(value / 2)) * 2); };
    return {even(width * scale), even(height * scale)};
}

struct VideoTarget {
    const char* encoder;
    const char* muxer;
    const char* mimeType;
    const char* audioEncoder;
};

// The system's hardware H.264 encoder where there is one and it opens (a Mac whose confinement lets the
// decoder reach it), else VP9: both play in every current browser, and neither encoder is under the GPL.
constexpr VideoTarget videoTargets[] = {
    {"h264_videotoolbox", "mp4", "video/mp4", "aac"},
    {"libvpx-vp9", "webm", "video/webm", "libopus"},
};

Codec openVideoEncoder(const VideoTarget& target, Sink& sink, int width, int height, AVRational rate,
                       AVRational timeBase) {
    const AVCodec* codec = avcodec_find_encoder_by_name(target.encoder);
    if (!codec)
        return nullptr;
    Codec encoder(avcodec_alloc_context3(codec));
    if (!encoder)
        return nullptr;
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->framerate = rate;
    encoder->time_base = timeBase;
    encoder->bit_rate = videoBitRate;
    encoder->gop_size = 60;
    encoder->thread_count = codecThreads;
    if (sink.format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (std::string_view(target.encoder) == "libvpx-vp9") {
        // As fast as the encoder goes: the clip is made while someone waits to play it.
        av_dict_set(&options, "deadline", "realtime", 0);
        av_dict_set(&options, "cpu-used", "8", 0);
        av_dict_set(&options, "row-mt", "1", 0);
        av_dict_set(&options, "lag-in-frames", "0", 0);
    }
    int opened = avcodec_open2(encoder.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0)
        return nullptr;
    return encoder;
}

Response video(Source& source, const Request& request) {
    if (source.video < 0)
        return refused({});
    AVStream* in = source.format->streams[source.video];
    Codec decoder = openDecoder(in, true);
    if (!decoder)
        return refused({});
    int turns = quarterTurns(in);
    bool sideways = turns % 2 == 1;
    int uprightWidth = sideways ? decoder->height : decoder->width;
    int uprightHeight = sideways ? decoder->width : decoder->height;
    if (uprightWidth <= 0 || uprightHeight <= 0)
        return refused({});
    // Plain names, not a structured binding: the lambdas below take them, which C++20 does not allow.
    const auto fitted = fittedSize(uprightWidth, uprightHeight, std::clamp<int64_t>(request.size, 144, 720));
    const int width = fitted.first, height = fitted.second;

    AVRational rate = av_guess_frame_rate(source.format.get(), in, nullptr);
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{30, 1};
    std::unique_ptr<Sink> sinkOwner;
    Codec encoder;
    const VideoTarget* target = nullptr;
    for (const auto& candidate : videoTargets) {
        auto trying = std::make_unique<Sink>();
        if (!openSink(*trying, candidate.muxer))
            continue;
        if (Codec made = openVideoEncoder(candidate, *trying, width, height, rate, in->time_base)) {
            sinkOwner = std::move(trying);
            encoder = std::move(made);
            target = &candidate;
            break;
        }
    }
    if (!encoder)
        return refused({});
    Sink& sink = *sinkOwner;
    AVStream* out = avformat_new_stream(sink.format.get(), nullptr);
    if (!out || avcodec_parameters_from_context(out->codecpar, encoder.get()) < 0)
        return refused({});
    out->time_base = encoder->time_base;

    Codec audioDecoder =
        source.audio >= 0 ? openDecoder(source.format->streams[source.audio], false) : nullptr;
    AudioEncoder audio;
    bool withSound =
        audioDecoder && audio.open(target->audioEncoder, sink.format.get(), *audioDecoder, 64'000);
    if (avformat_write_header(sink.format.get(), nullptr) < 0)
        return refused({});

    SwsContext* scaler = nullptr;
    std::unique_ptr<SwsContext, ScalerCloser> scalerOwner;
    int64_t lastPts = AV_NOPTS_VALUE;
    bool tooLongNow = false;
    auto encode = [&](const AVFrame* frame) {
        if (avcodec_send_frame(encoder.get(), frame) < 0)
            return false;
        Packet packet(av_packet_alloc());
        for (;;) {
            int got = avcodec_receive_packet(encoder.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
                return false;
            av_packet_rescale_ts(packet.get(), encoder->time_base, out->time_base);
            packet->stream_index = out->index;
            if (av_interleaved_write_frame(sink.format.get(), packet.get()) < 0)
                return false;
        }
    };
    auto takePicture = [&](AVFrame* frame) {
        int64_t pts = frame->best_effort_timestamp;
        if (pastLimit(in, pts, request)) {
            tooLongNow = true;
            return false;
        }
        if (pts == AV_NOPTS_VALUE || (lastPts != AV_NOPTS_VALUE && pts <= lastPts))
            return true; // out of order or untimed: dropped, as a player would
        lastPts = pts;
        int scaledWidth = sideways ? height : width, scaledHeight = sideways ? width : height;
        Frame small = scaled(frame, scaledWidth, scaledHeight, AV_PIX_FMT_YUV420P, scaler);
        scalerOwner.release();
        scalerOwner.reset(scaler);
        if (!small)
            return false;
        Frame upright = turned(small.get(), turns);
        if (!upright)
            return false;
        upright->pts = pts;
        return encode(upright.get());
    };
    auto takeSound = [&](AVFrame* frame) { return audio.add(frame, sink.format.get()); };
    Packet packet(av_packet_alloc());
    while (av_read_frame(source.format.get(), packet.get()) >= 0) {
        bool ok = true;
        if (packet->stream_index == source.video)
            ok = decode(decoder.get(), packet.get(), takePicture);
        else if (withSound && packet->stream_index == source.audio)
            ok = decode(audioDecoder.get(), packet.get(), takeSound);
        av_packet_unref(packet.get());
        if (!ok)
            return refused(tooLongNow ? tooLong(request) : Refusal{});
    }
    if (!decode(decoder.get(), nullptr, takePicture) || !encode(nullptr))
        return refused(tooLongNow ? tooLong(request) : Refusal{});
    if (withSound &&
        (!decode(audioDecoder.get(), nullptr, takeSound) || !audio.add(nullptr, sink.format.get())))
        return refused({});
    if (lastPts == AV_NOPTS_VALUE)
        return refused({});
    auto bytes = finish(sink);
    if (!bytes)
        return refused({});
    return answered(std::move(*bytes), target->mimeType, source.durationMilliseconds);
}

} // namespace quorvel::MediaCodec

bool start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Broken files make FFmpeg talk; the answer says what failed, and the agent bounds what reaches its
        // log.
        av_log_set_level(AV_LOG_FATAL);
    });
    return true;
}

bool handles(Operation operation) {
    return operation == Operation::audio || operation == Operation::poster || operation == Operation::video;
}

Response handle(const Request& request, const std::string& bytes) {
    start();
    Source source;
    if (auto refusal = open(source, bytes, request))
        return refused(*refusal);
    switch (request.operation) {
    case Operation::audio:
        return sound(source, bytes, request);
    case Operation::poster:
        return poster(source, request);
    case Operation::video:
        return video(source, request);
    default:
        return refused({});
    }
}

} // namespace quorvel::MediaCodec
