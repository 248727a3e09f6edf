/*
 * Builds a sample home folder: a Messages database with attachments, an address book, shared
 * contact cards and pinned conversations. ensure() returns a finished home or has buildFor() make
 * one in a side folder, while build() writes straight into the folder it is given. Both end in
 * Builder::run(), which adds handles, then chats, then messages, because each step needs the row
 * ids of the one before. Files go to disk before their attachment rows, which record the file
 * size. Text, senders and kinds of message come from a seeded generator, and dates are counted
 * back from the `now` passed in.
 */
#include "sample/DemoHome.h"

#include "sample/MessagesDatabaseWriter.h"
#include "sample/PeopleFiles.h"
#include "sample/RichLinkPayload.h"
#include "sample/SampleFiles.h"
#include "sample/SampleMedia.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <plist/plist.h>
#include <random>
#include <stdexcept>
#include <vector>
#include <vips/vips8>

namespace quorvel::sample::DemoHome {

namespace {

namespace fs = std::filesystem;

// One correspondent: the address and service become a handle row, and for the first four people
// also the guid of a direct chat.
struct Person {
    const char* address;
    const char* service;
};

// The order matters: run() keeps handle ids in the same order and picks chat members by index.
// Entries 0 to 3 get direct chats, 4 is in the first group and in the chat without messages, and 5
// appears only in the second group.
constexpr std::array<Person, 6> people{{
    {"+15550100", "iMessage"},
    {"ada@example.com", "iMessage"},
    {"+15550142", "iMessage"},
    {"+15550177", "SMS"},
    {"grace@example.org", "iMessage"},
    {"+15550199", "iMessage"},
}};

// Non-ASCII characters are written as UTF-8 bytes. A text is picked by index modulo the size, so
// adding or reordering phrases changes the text of the whole generated history.
constexpr std::array<const char*, 24> phrases{{
    "Are we still on for tonight?",
    "Running ten minutes late, sorry!",
    "Did you see the game?",
    "Can you send me the address?",
    "Sounds good to me",
    "Happy birthday! \xF0\x9F\x8E\x89",
    "I'll bring snacks",
    "What time works for you?",
    "Just landed \xE2\x9C\x88\xEF\xB8\x8F",
    "That's hilarious",
    "Let me check and get back to you",
    "See you at the caf\xC3\xA9",
    "Thanks so much!",
    "Who's driving?",
    "The trail was muddy but worth it",
    "Pick up milk on the way home?",
    "Meeting moved to 3pm",
    "Good luck today!",
    "Photos from the weekend",
    "Is the ferry running tomorrow?",
    "Dinner at ours on Friday?",
    "I finished the book, you were right",
    "Call me when you're free",
    "On my way",
}};

// Tapbacks as Messages stores them: the type and the text it writes for the reaction.
constexpr std::array<std::pair<int64_t, const char*>, 4> tapbacks{{
    {2000, "Loved "},
    {2001, "Liked "},
    {2003, "Laughed at "},
    {2004, "Emphasized "},
}};

// Links shared in the history, with the previews Messages archived for them; `at` is the message's place.
struct DemoLink {
    // Zero-based index in run()'s main loop. It must stay below that loop's total of 420, or the
    // link is never written.
    int at;
    RichLinkPayload preview;
    // Decides whether run() attaches a generated picture to the link message. In the table below
    // it is true exactly where the preview sets an imageIndex, so keep the two in step.
    bool withPicture;
};

// The table is built on the first call and kept for the life of the program, so the reference
// stays valid and the main loop can ask for it at every message.
const std::array<DemoLink, 3>& demoLinks() {
    static const std::array<DemoLink, 3> links{{
        {200,
         {.url = "https://trails.example.com/north-ridge-loop",
          .title = "North Ridge Loop \xE2\x80\x94 Example Trails",
          .summary = "A 9 km loop with views over the valley and a steep last climb.",
          .siteName = "Example Trails",
          .itemType = "article",
          .imageIndex = 0},
         true},
        {310,
         {.url = "https://news.example.org/2024/winter-ferry-timetable",
          .originalUrl = "https://exa.mp/ferry",
          .title = "Winter ferry timetable published\n",
          .summary = "Sailings drop to four a day from November.",
          .siteName = "Example News",
          .itemType = "article",
          .imageIndex = 0},
         true},
        {395,
         {.url = "https://video.example.net/watch?v=sunset",
          .title = "Sunset timelapse",
          .siteName = "Example Video",
          .itemType = "video"},
         false},
    }};
    return links;
}

// A small picture: a colour gradient with a lighter disc, so every file differs.
void writePicture(const std::string& path, int width, int height, int seed) {
    // libvips picks the file format from the extension of the path, so the path needs a known one.
    // The folder must already exist.
    SampleFiles::picture(width, height, seed).write_to_file(path.c_str());
}

// Writes one home, once: nothing here looks for existing rows, so a second run() would add the
// content again. The folder for chat.db has to exist before construction, since the writer is
// created on that path.
class Builder {
public:
    // `servedHome` is where the home will be served from once built (files that name paths use it).
    Builder(const std::string& home, const std::string& servedHome, std::chrono::sys_seconds now)
        : m_home(home), m_servedHome(servedHome), m_now(now), m_writer(home + "/Library/Messages/chat.db") {}

    void run() {
        std::vector<int64_t> handles;
        for (const auto& person : people)
            handles.push_back(m_writer.addHandle({.address = person.address, .service = person.service}));

        // A chat and the handle ids that may appear as senders of its received messages. A direct
        // chat has one member, a group several.
        struct Conversation {
            int64_t id;
            std::vector<int64_t> members;
        };
        // Positions have meaning: 0 to 3 are the direct chats in the order of `people`, 4 and 5
        // the groups. The loop below relies on this for the service and the unread messages. The
        // chat that stays empty is left out, so no message can be drawn for it.
        std::vector<Conversation> conversations;
        // The guid joins service and address: the first is "iMessage;-;+15550100" and the fourth,
        // on the other service, "SMS;-;+15550177". Groups use ";+;" in place of ";-;".
        for (size_t i = 0; i < 4; ++i) {
            std::string address = people[i].address;
            std::string service = people[i].service;
            int64_t id = m_writer.addChat({.guid = service + ";-;" + address,
                                           .chatIdentifier = address,
                                           .serviceName = service,
                                           .handles = {handles[i]}});
            conversations.push_back({id, {handles[i]}});
        }
        int64_t climbing = m_writer.addChat({.guid = "iMessage;+;chat480211937",
                                             .chatIdentifier = "chat480211937",
                                             .displayName = "Climbing crew",
                                             .style = MessagesDatabaseWriter::groupStyle,
                                             .roomName = "chat480211937",
                                             .handles = {handles[1], handles[2], handles[4]}});
        conversations.push_back({climbing, {handles[1], handles[2], handles[4]}});
        // Unlike the first group this one has no displayName, so a reader has to make up a title
        // from its members.
        int64_t family = m_writer.addChat({.guid = "iMessage;+;chat771203344",
                                           .chatIdentifier = "chat771203344",
                                           .style = MessagesDatabaseWriter::groupStyle,
                                           .roomName = "chat771203344",
                                           .handles = {handles[0], handles[5]}});
        conversations.push_back({family, {handles[0], handles[5]}});
        // A conversation that was started but never written in.
        m_writer.addChat({.guid = "iMessage;-;grace@example.org",
                          .chatIdentifier = "grace@example.org",
                          .handles = {handles[4]}});

        // A fixed seed gives the same draws on every platform, as the standard defines the output
        // of mt19937. Plain `%` is used because the standard distributions may differ between
        // libraries. Adding, removing or moving a draw changes everything generated after it.
        std::mt19937 random(20240501);
        // 180 days in seconds. Spread over 420 messages this is one about every 37,028 seconds, or
        // 10 hours 17 minutes.
        const int64_t span = 180LL * 24 * 3600;
        const int total = 420;
        // What a later tapback or reply needs from its target: the guid to point at and the text
        // to quote.
        struct Sent {
            std::string guid;
            std::string text;
        };
        // Kept per conversation, so that a reaction or reply never points into another chat.
        std::vector<std::vector<Sent>> history(conversations.size());
        // Counts pictures over all conversations. The count gives each picture its file name,
        // format, shape and seed.
        int pictures = 0;
        m_writer.batch([&] {
            for (int i = 0; i < total; ++i) {
                size_t which = random() % conversations.size();
                const Conversation& conversation = conversations[which];
                // The multiplication comes before the division to keep the fraction: i = 1 gives
                // 37,028 seconds after the start. The random part is at most 599 seconds, far less
                // than one step, so dates rise with i, and the last message still lies about ten
                // hours before now.
                int64_t when = m_now.time_since_epoch().count() - span + span * i / total + random() % 600;
                bool fromMe = random() % 3 == 0;
                // The newest received messages of two conversations stay unread.
                bool unread = !fromMe && i >= total - 60 && (which == 0 || which == 4);
                std::string guid = MessagesDatabaseWriter::makeGuid();
                // Handle 0 marks a message as one's own; a received one gets a random member as
                // sender. Group messages take the service of the first person, as `people` has no
                // entry for a group. Received messages count as read after 90 seconds, own ones as
                // delivered after 2, and a date that doesn't apply is 0.
                MessagesDatabaseWriter::Message message{
                    .guid = guid,
                    .handleId = fromMe ? 0 : conversation.members[random() % conversation.members.size()],
                    .service = people[which < 4 ? which : 0].service,
                    .isFromMe = fromMe,
                    .isRead = !unread,
                    .isDelivered = true,
                    .isSent = fromMe,
                    .date = appleNanoseconds(std::chrono::sys_seconds(std::chrono::seconds(when))),
                    .dateRead =
                        unread || fromMe
                            ? 0
                            : appleNanoseconds(std::chrono::sys_seconds(std::chrono::seconds(when + 90))),
                    .dateDelivered =
                        fromMe ? appleNanoseconds(std::chrono::sys_seconds(std::chrono::seconds(when + 2)))
                               : 0,
                    .chats = {conversation.id}};

                auto& earlier = history[which];
                std::string text = phrases[random() % phrases.size()];
                // Out of 20 values, 0 asks for a tapback, 1 for a reply, 2 for a picture and 3 for
                // a picture only while fewer than three exist. The rest stay plain text, as do 0
                // and 1 when the conversation has nothing to refer to yet.
                int kind = static_cast<int>(random() % 20);
                if (kind == 0 && !earlier.empty()) {
                    // Messages with pictures and tapbacks are not added to the history, so neither
                    // can be drawn as a target.
                    const Sent& target = earlier[random() % earlier.size()];
                    const auto& [type, verb] = tapbacks[random() % tapbacks.size()];
                    // The verb is followed by the target's text in curly quotes, for example:
                    // Loved “Sounds good to me”.
                    text = std::string(verb) + "\xE2\x80\x9C" + target.text + "\xE2\x80\x9D";
                    // The guid is stored behind a prefix, which a reader has to strip before it
                    // can look up the target. Replies below store the bare guid.
                    message.associatedMessageGuid = "p:0/" + target.guid;
                    message.associatedMessageType = type;
                } else if (kind == 1 && !earlier.empty()) {
                    const Sent& target = earlier[random() % earlier.size()];
                    message.threadOriginatorGuid = target.guid;
                    message.replyToGuid = target.guid;
                    // Replies enter the history with this text, so a reply to a reply quotes it
                    // whole: "Re: Re: On my way — yes! — yes!".
                    text = "Re: " + target.text + " \xE2\x80\x94 yes!";
                }
                // Since macOS 13 many messages keep their text only in the attributed body.
                if (random() % 5 < 2)
                    message.attributedText = text;
                else {
                    // Three messages in five reach this branch and carry the text in both columns.
                    // The other two leave the plain column empty, so a reader must be able to take
                    // the text from the attributed body.
                    message.text = text;
                    message.attributedText = text;
                }
                // The second condition brings the first few pictures in sooner. After three, only
                // kind 2 makes more, about one message in twenty.
                bool withPicture = kind == 2 || (kind == 3 && pictures < 3);
                if (withPicture) {
                    message.text = std::nullopt;
                    // U+FFFC, the object replacement character, holds the place of the attachment
                    // in the body. It replaces the phrase set just above, and the plain column is
                    // cleared.
                    message.attributedText = std::string("\xEF\xBF\xBC");
                }
                // Links are applied last and override whatever was drawn for this index. They make
                // no draws of their own, so the random sequence does not depend on them at this
                // point.
                for (const auto& link : demoLinks()) {
                    if (link.at != i)
                        continue;
                    // A link message: its text is the address, its preview the payload and its picture.
                    message.text = link.preview.url;
                    message.attributedText = link.preview.url;
                    // The index may have been drawn as a tapback or a reply. Without these resets
                    // the link would be stored as a reaction to another message or inside its
                    // thread.
                    message.associatedMessageGuid.reset();
                    message.associatedMessageType = 0;
                    message.threadOriginatorGuid.reset();
                    message.replyToGuid.reset();
                    message.balloonBundleId = "com.apple.messages.URLBalloonProvider";
                    message.payloadData = link.preview.binary();
                    // Assigned, not combined: a picture drawn by chance for this index is dropped
                    // when the link has none, as the body now holds an address and no placeholder.
                    withPicture = link.withPicture;
                }
                // The attachment needs the row id of its message, so the message goes first. The
                // counter is raised before use, which makes the first picture number 1.
                int64_t id = m_writer.addMessage(message);
                if (withPicture)
                    addPicture(id, ++pictures, fromMe);
                else if (message.associatedMessageType == 0)
                    earlier.push_back({guid, text});
            }
        });
        // The sample files go to the second direct chat, with its only member as the sender of the
        // received ones.
        addFiles(conversations[1].id, conversations[1].members[0]);
        addLongConversation();
        addPeople(climbing);
    }

private:
    // A conversation of well over a hundred messages, one a day and a few hours apart, with one old
    // message a search finds ("lighthouse") far above its newest page.
    void addLongConversation() {
        const std::string address = "+15555550123";
        int64_t handle = m_writer.addHandle({.address = address, .service = "iMessage"});
        int64_t chat = m_writer.addChat({.guid = "iMessage;-;" + address,
                                         .chatIdentifier = address,
                                         .serviceName = "iMessage",
                                         .handles = {handle}});
        // Three messages share a day, 40 minutes apart, and the middle one is one's own. The 140
        // messages fill days 0 to 46 after a start 50 days back, so the last is still more than
        // three days old.
        const int count = 140;
        const int64_t start = m_now.time_since_epoch().count() - 50LL * 24 * 3600;
        m_writer.batch([&] {
            for (int i = 0; i < count; ++i) {
                bool fromMe = i % 3 == 1;
                int64_t when = start + (i / 3) * 24 * 3600 + (i % 3) * 2400 + 9 * 3600;
                // Index 6 is the first message of the third day, a received one, with 133 newer
                // messages after it. Stepping by 7 through 24 phrases visits each before any
                // repeats, since 7 and 24 share no factor.
                std::string text = i == 6 ? "Found the old lighthouse key in the drawer"
                                          : phrases[static_cast<size_t>(i * 7) % phrases.size()];
                auto date = appleNanoseconds(std::chrono::sys_seconds(std::chrono::seconds(when)));
                m_writer.addMessage({.guid = MessagesDatabaseWriter::makeGuid(),
                                     .text = text,
                                     .attributedText = text,
                                     .handleId = fromMe ? 0 : handle,
                                     .isFromMe = fromMe,
                                     .isRead = true,
                                     .isDelivered = true,
                                     .isSent = fromMe,
                                     .date = date,
                                     .dateDelivered = fromMe ? date : 0,
                                     .chats = {chat}});
            }
        });
    }

    // The address book with photos (one inline, one in the external-data directory), a card shared
    // through Messages with its poster, the climbing group's photo and two pinned conversations.
    void addPeople(int64_t groupChatId) {
        sample::AddressBookWriter book(sample::AddressBookWriter::sourcePath(m_home, "5D1E7C2A-DEMO"));
        // Encodes an image in memory; the format string is a suffix such as ".jpg". libvips
        // allocates the buffer and leaves it to the caller, so the bytes are copied out first and
        // then released with g_free.
        auto encoded = [](const vips::VImage& image, const char* format) {
            void* buffer = nullptr;
            size_t length = 0;
            image.write_to_buffer(format, &buffer, &length);
            std::string bytes(static_cast<const char*>(buffer), length);
            g_free(buffer);
            return bytes;
        };
        book.batch([&] {
            book.add({.first = "Sam",
                      .last = "Okafor",
                      .phones = {"+1 555 0100"},
                      .image = sample::AddressBookWriter::inlineImage(
                          encoded(SampleFiles::picture(300, 300, 41), ".jpg"))});
            // An entry without a photo, found by e-mail address and not by phone number.
            book.add({.first = "Ada",
                      .last = "Lindqvist",
                      .organization = "Example Trails",
                      .emails = {"ada@example.com"}});
            std::string external = "9F0C2B44-6E1A-4C0B-8B7E-2D5A1F3C9E10";
            // The name given here must be the one passed to externalImage() below, as it is the
            // only tie between the entry and its photo file. The thumbnail uses the same seed, 42,
            // so it shows the same subject in a small size.
            book.writeExternal(external, encoded(SampleFiles::picture(512, 384, 42), ".jpg"));
            book.add({.first = "Priya",
                      .last = "Raman",
                      .phones = {"+1 555-0142"},
                      .emails = {"priya@example.net"},
                      .image = sample::AddressBookWriter::externalImage(external),
                      .thumbnail = sample::AddressBookWriter::inlineImage(
                          encoded(SampleFiles::picture(64, 64, 42), ".jpg"))});
            // Phone numbers in the book are spaced and punctuated differently from the handles, so
            // they match only once reduced to digits: "+1 (555) 017-7" becomes +15550177.
            book.add({.nickname = "Coach", .phones = {"+1 (555) 017-7"}});
            book.add({.first = "Mira", .last = "Chen", .phones = {"+1 (555) 555-0123"}});
            book.add({.organization = "Harbour Ferries", .phones = {"+1 555 019 9"}});
        });

        std::string cache = sample::NickNameCacheWriter::directoryOf(m_home);
        sample::NickNameCacheWriter cards(cache);
        const std::string posterName = "/3C1F9A0E-grace-ad";
        SampleFiles::picture(400, 400, 43).write_to_file((cache + posterName + ".jpg").c_str());
        // The poster's file name has no extension, but libvips needs one to choose a format. So
        // the picture is written as .jpg and then renamed.
        fs::rename(cache + posterName + ".jpg", cache + posterName);
        // The card names the poster where the home is served from.
        std::string poster = sample::NickNameCacheWriter::directoryOf(m_servedHome) + posterName;
        // This address has a handle and chats but no entry in the book above, so its name and
        // photo can come only from the card.
        cards.put("grace@example.org",
                  sample::NickNameCacheWriter::card("Grace H.", "Grace", "Hopper", poster));
        // Sam's own card: already in the address book, so the contact list keeps the book's entry.
        cards.put("+15550100", sample::NickNameCacheWriter::card("Sammy", "Sam", std::nullopt));

        // One guid ties the group photo together: it names the folder, the attachment row and the
        // groupPhotoGuid property. Its first four characters give two folder levels, so a guid
        // starting "ABCD" lies under AB/CD.
        std::string guid = MessagesDatabaseWriter::makeGuid();
        std::string relative = "Library/Messages/Attachments/" + guid.substr(0, 2) + "/" + guid.substr(2, 2) +
                               "/" + guid + "/GroupPhoto.jpeg";
        std::string path = m_home + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        writePicture(path, 600, 600, 44);
        int64_t message = m_writer.addMessage({.guid = MessagesDatabaseWriter::makeGuid(),
                                               .isFromMe = true,
                                               .isRead = true,
                                               .isSent = true,
                                               .date = appleNanoseconds(m_now - std::chrono::hours(24 * 20)),
                                               .itemType = 3,
                                               .chats = {groupChatId}});
        // The path starts with "~/" and not with the build folder, so the row still holds after
        // the home is moved. The size is read from disk, so the picture must be written by now.
        m_writer.addAttachment(message, {.guid = guid,
                                         .filename = "~/" + relative,
                                         .transferName = "GroupPhoto.jpeg",
                                         .mimeType = "image/jpeg",
                                         .uti = "public.jpeg",
                                         .totalBytes = static_cast<int64_t>(fs::file_size(path))});
        // The dictionary takes over the string node, so one plist_free releases both. The binary
        // form is a separate buffer, released with free() once it has been turned into hex.
        plist_t properties = plist_new_dict();
        plist_dict_set_item(properties, "groupPhotoGuid", plist_new_string(guid.c_str()));
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(properties, &bytes, &length);
        plist_free(properties);
        // SQL writes a blob as X'...' with two digits per byte, so 0x62 becomes "62". The cast to
        // unsigned char matters where char is signed: a byte such as 0xD1 would be negative and
        // index outside the digits.
        std::string hex;
        for (uint32_t i = 0; i < length; ++i) {
            static constexpr char digits[] = "0123456789ABCDEF";
            hex.push_back(digits[static_cast<unsigned char>(bytes[i]) >> 4]);
            hex.push_back(digits[static_cast<unsigned char>(bytes[i]) & 0x0F]);
        }
        free(bytes);
        m_writer.execute("UPDATE chat SET properties = X'" + hex +
                         "' WHERE ROWID = " + std::to_string(groupChatId) + ";");

        // The group is pinned by its chat guid and the direct conversation by its address. Both
        // repeat values used in run(), so change them together.
        sample::PinFile::write(m_home, {"iMessage;+;chat480211937", "ada@example.com"});
    }

    // The number decides everything about the file: each fourth is a PNG, each third is upright,
    // and it also seeds the drawing. Number 1 is IMG_4001.jpeg at 640 by 480, number 12 is
    // IMG_4012.png at 480 by 640.
    void addPicture(int64_t messageId, int number, bool outgoing) {
        std::string guid = MessagesDatabaseWriter::makeGuid();
        bool png = number % 4 == 0;
        std::string name = "IMG_" + std::to_string(4000 + number) + (png ? ".png" : ".jpeg");
        std::string relative = "Library/Messages/Attachments/" + guid.substr(0, 2) + "/" + guid.substr(2, 2) +
                               "/" + guid + "/" + name;
        std::string path = m_home + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        writePicture(path, number % 3 == 0 ? 480 : 640, number % 3 == 0 ? 640 : 480, number);
        m_writer.addAttachment(messageId, {.guid = guid,
                                           .filename = "~/" + relative,
                                           .transferName = name,
                                           .mimeType = png ? "image/png" : "image/jpeg",
                                           .uti = png ? "public.png" : "public.jpeg",
                                           .totalBytes = static_cast<int64_t>(fs::file_size(path)),
                                           .isOutgoing = outgoing});
    }

    // One message per kind of file a client meets: photos turned by their HEIF rotation (as phones
    // store them, so that an unturned decode shows them sideways), a JPEG turned by EXIF, a PNG with
    // transparency, a movie, a PDF, a voice message and an HEVC clip.
    void addFiles(int64_t chatId, int64_t handleId) {
        struct File {
            std::string name, mimeType, uti;
            std::function<void(const std::string&)> write;
        };
        // The position in this list sets the date and the sender of each message: odd positions
        // are sent, even ones received.
        std::vector<File> files;
        // Where HEIC can't be written, both photos are left out. The later files then move up two
        // places and ten minutes earlier, but keep their sender, because two is even.
        if (SampleFiles::canWriteHEIC()) {
            files.push_back({"IMG_5101.HEIC", "image/heic", "public.heic", [](const std::string& path) {
                                 SampleFiles::writeHEIC(path, SampleFiles::picture(1008, 756, 7), 6);
                             }});
            files.push_back({"IMG_5102.HEIC", "image/heic", "public.heic", [](const std::string& path) {
                                 SampleFiles::writeHEIC(path, SampleFiles::picture(800, 600, 8), 8);
                             }});
        }
        files.push_back({"IMG_5103.JPG", "image/jpeg", "public.jpeg", [](const std::string& path) {
                             SampleFiles::writeJPEG(path, SampleFiles::picture(1024, 768, 9), 6);
                         }});
        files.push_back({"sticker.png", "image/png", "public.png", [](const std::string& path) {
                             vips::VImage picture = SampleFiles::picture(400, 400, 10);
                             // In this image each pixel holds its own x and y, which gives the
                             // distance from the centre at (200, 200). Pixels nearer than 180
                             // become opaque: (200, 50) is 150 away and gets 255, the corner is
                             // about 283 away and gets 0. The cast makes alpha an 8-bit band.
                             vips::VImage xyz = vips::VImage::xyz(400, 400);
                             vips::VImage distance = ((xyz[0] - 200).pow(2) + (xyz[1] - 200).pow(2)).pow(0.5);
                             vips::VImage alpha = (distance < 180).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
                             picture.bandjoin(alpha).pngsave(path.c_str());
                         }});
        files.push_back({"climb.mov", "video/quicktime", "com.apple.quicktime-movie",
                         [](const std::string& path) { SampleFiles::writeMovie(path, 24, 12); }});
        files.push_back({"Trail map.pdf", "application/pdf", "com.adobe.pdf", [](const std::string& path) {
                             SampleFiles::writePDF(path, "Trail map: north loop, 6 km");
                         }});
        // A voice message (Opus in CAF, as Messages records them) and a phone's HEVC clip: neither plays
        // in a browser as it is.
        auto bundled = [](const char* name) {
            // The returned function runs later, so it copies the pointer rather than referring to
            // a parameter that is gone by then. The name must outlive it, as a string literal
            // does. A name sampleMedia() doesn't know gives an empty file.
            return [name](const std::string& path) {
                std::ofstream out(path, std::ios::binary);
                auto bytes = sampleMedia(name).value_or(std::string_view());
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            };
        };
        files.push_back(
            {"Audio Message.caf", "audio/x-caf", "com.apple.coreaudio-format", bundled("voice-message.caf")});
        files.push_back(
            {"IMG_5120.MOV", "video/quicktime", "com.apple.quicktime-movie", bundled("clip-hevc.mov")});

        // The files arrive from two days ago, five minutes apart, so the eighth comes 35 minutes
        // after the first.
        int64_t when = m_now.time_since_epoch().count() - 2 * 24 * 3600;
        for (size_t i = 0; i < files.size(); ++i) {
            const File& file = files[i];
            bool fromMe = i % 2 == 1;
            auto date = appleNanoseconds(std::chrono::sys_seconds(std::chrono::seconds(when + 300 * i)));
            int64_t messageId = m_writer.addMessage({.guid = MessagesDatabaseWriter::makeGuid(),
                                                     .attributedText = std::string("\xEF\xBF\xBC"),
                                                     .handleId = fromMe ? 0 : handleId,
                                                     .isFromMe = fromMe,
                                                     .isRead = true,
                                                     .isDelivered = true,
                                                     .isSent = fromMe,
                                                     .date = date,
                                                     .chats = {chatId}});
            std::string guid = MessagesDatabaseWriter::makeGuid();
            std::string relative = "Library/Messages/Attachments/" + guid.substr(0, 2) + "/" +
                                   guid.substr(2, 2) + "/" + guid + "/" + file.name;
            std::string path = m_home + "/" + relative;
            fs::create_directories(fs::path(path).parent_path());
            // Has to come after the folder is made and before the row below, which reads the size
            // of the finished file.
            file.write(path);
            m_writer.addAttachment(messageId, {.guid = guid,
                                               .filename = "~/" + relative,
                                               .transferName = file.name,
                                               .mimeType = file.mimeType,
                                               .uti = file.uti,
                                               .totalBytes = static_cast<int64_t>(fs::file_size(path)),
                                               .isOutgoing = fromMe});
        }
    }

    std::string m_home;
    // Used only for the poster path in the contact card, the one place where a full path is
    // stored. Attachment rows use "~/".
    std::string m_servedHome;
    std::chrono::sys_seconds m_now;
    MessagesDatabaseWriter m_writer;
};

} // namespace

namespace {

// The Builder is a temporary, so its database writer is destroyed before this returns and ensure()
// can move the folder. Failures leave as exceptions, with whatever was written so far still on
// disk.
void buildFor(const std::string& home, const std::string& servedHome, std::chrono::sys_seconds now) {
    if (VIPS_INIT("quorvel-sample") != 0)
        throw std::runtime_error("the image library could not start");
    fs::create_directories(home + "/Library/Messages");
    Builder(home, servedHome, now).run();
}

} // namespace

// Nothing is cleared first, so `home` should not already hold a built home. Files are served from
// where they are written.
void build(const std::string& home, std::chrono::sys_seconds now) {
    buildFor(home, home, now);
}

// Only the presence of chat.db is checked, so an existing home is returned as it is, with the
// dates of the day it was built.
std::string ensure(const std::string& supportDirectory) {
    std::string home = supportDirectory + "/" + folderName;
    if (fs::exists(home + "/Library/Messages/chat.db"))
        return home;
    // Built aside and moved into place, so that an interrupted build is never taken for a finished one.
    std::string partial = home + ".partial";
    // A leftover from a failed run must go, because building into it would add to its rows.
    fs::remove_all(partial);
    // The final path is passed as the served home. Otherwise the contact card would name a poster
    // in the .partial folder, which is gone after the move.
    buildFor(partial, home,
             std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    // A folder may exist here without chat.db, and a directory can't be renamed onto one that has
    // content. Both names share a parent folder, so the rename moves the whole home in one step.
    fs::remove_all(home);
    fs::rename(partial, home);
    return home;
}

} // namespace quorvel::sample::DemoHome
