// upnp tests: the descriptions and icons, the XML escaper, the control envelope reader over a
// table of bodies, the browse of real folders (the tree of roots, kinds and classes, sizes and
// addresses, subtitles beside videos, paging, object IDs that come back to the same object and
// those that try to leave a root) and every action's answer and fault through upnp_control,
// with memory refused at every allocation, and a Browse in pieces against the whole one.
#include "upnp.h"
#include "budget.h"
#include "upnp_doc.h"
#include "upnp_soap.h"
#include "roots_fixture.h"
#include "tovls.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Ends a builder's life: its bytes are copied out by length, so a NUL inside would be kept, and
// the builder is then freed. A builder nothing was written to may have a null s, which is read as
// the empty string. Callers that still need the failed flag should look at it around this call,
// not at s or n.
std::string take(sbuf* b) {
    std::string s(b->s ? b->s : "", b->n);
    sb_free(b);
    return s;
}

// Runs one string through the escaper with a builder of its own, so that the table test can
// compare plain strings. Null is passed on as it is, since the escaper is expected to write
// nothing for it.
std::string xml_of(const char* s) {
    sbuf b;
    sb_init(&b);
    sb_xml(&b, s);
    return take(&b);
}

// The five entities and hex character references back to bytes, for reading answers.
std::string unescape(const std::string& s) {
    // A single pass takes off exactly one layer of escaping: "&amp;lt;" becomes "&lt;" and stays
    // so, because the output is not read again. The tests of the control answers rest on this,
    // since a DIDL document inside Result is escaped twice and must come back escaped once.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        // For "&#x27;" with i at the ampersand, semi is i + 5 and r is "#x27"; the digits after
        // "#x" are read as hex 27, which is 39, the single quote. The result is cast to one char,
        // so this reads back the references below 0x80 that the escaper writes.
        size_t semi = s.find(';', i);
        std::string r = s.substr(i + 1, semi - i - 1);
        // A reference outside this list fails the running test instead of being passed through, so
        // a new kind of escape in the product code shows up here first.
        if (r == "amp") out += '&';
        else if (r == "lt") out += '<';
        else if (r == "gt") out += '>';
        else if (r == "quot") out += '"';
        else if (r == "apos") out += '\'';
        else if (r[0] == '#' && r[1] == 'x') out += (char)strtol(r.c_str() + 2, nullptr, 16);
        else ADD_FAILURE() << "unknown reference " << r;
        // The loop's own ++i then steps past the semicolon.
        i = semi;
    }
    return out;
}

// The text between <tag...> and </tag> at or after from, unescaped; "" when absent.
std::string element(const std::string& s, const std::string& tag, size_t from = 0) {
    // The tag is matched as a prefix without its closing bracket, so that attributes may follow,
    // as in <sec:CaptionInfoEx sec:type="srt">. A longer name that begins the same way would match
    // too, so the tag asked for must be the first in the text to begin so.
    size_t a = s.find("<" + tag, from);
    if (a == std::string::npos) return "";
    // Skips the attributes to the end of the start tag. This holds because the escaper writes a >
    // inside an attribute value as &gt;, so the first > closes the tag.
    a = s.find('>', a) + 1;
    size_t e = s.find("</" + tag + ">", a);
    return unescape(s.substr(a, e - a));
}

// The value of an attribute in a start tag, unescaped; "" both when it is absent and when it is
// empty. The blank before the name keeps a search from matching the tail of a longer attribute
// name.
std::string attr(const std::string& s, const std::string& name) {
    size_t a = s.find(" " + name + "=\"");
    if (a == std::string::npos) return "";
    // Steps over the blank, the name, the equals sign and the quote: for id that is 2 + 3 = 5
    // characters, the length of the text before the value.
    a += name.size() + 3;
    return unescape(s.substr(a, s.find('"', a) - a));
}

// One object of a DIDL-Lite document.
struct object {
    // True for a container element, false for an item; it also tells which closing tag ended the
    // object.
    bool container;
    // Strings are unescaped, except xml, which is the object's raw text from its start tag to its
    // closing tag and serves for byte comparisons. The fields size, url and protocol come from the
    // first res element and stay empty for an object without one, such as a folder.
    std::string id, parent, title, cls, size, url, protocol, xml;
    std::vector<std::string> subs;  // the other res elements' addresses
    std::string caption;
};

// Splits a DIDL-Lite document into its objects in document order. It is a text scan and not an XML
// parser: it relies on objects being siblings, never nested, so the first closing tag after a
// start belongs to that start. The wrapper is checked first, so every browse that succeeds also
// proves its document is whole.
std::vector<object> objects_of(const std::string& didl) {
    std::vector<object> v;
    EXPECT_EQ(0u, didl.find("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""));
    // The closing tag is 12 characters long, so its last occurrence must start 12 before the end:
    // nothing may follow it.
    EXPECT_EQ(didl.size() - 12, didl.rfind("</DIDL-Lite>"));
    for (size_t at = 0;;) {
        // When one kind is not found its position is npos, the largest size_t, so the comparison c
        // < i below still picks the other kind without a special case.
        size_t c = didl.find("<container ", at), i = didl.find("<item ", at);
        if (c == std::string::npos && i == std::string::npos) break;
        object o;
        o.container = c < i;
        size_t start = o.container ? c : i;
        const std::string end = o.container ? "</container>" : "</item>";
        size_t stop = didl.find(end, start) + end.size();
        o.xml = didl.substr(start, stop - start);
        // The start tag alone, so that an attribute is not looked for in the child elements, where
        // a res has attributes of its own.
        std::string head = o.xml.substr(0, o.xml.find('>'));
        o.id = attr(head, "id");
        o.parent = attr(head, "parentID");
        o.title = element(o.xml, "dc:title");
        o.cls = element(o.xml, "upnp:class");
        // The first res is the media file itself; those after it are the subtitles. Tests that
        // read url, size or protocol depend on that order.
        size_t r = o.xml.find("<res ");
        if (r != std::string::npos) {
            std::string rh = o.xml.substr(r, o.xml.find('>', r) - r);
            o.size = attr(rh, "size");
            o.protocol = attr(rh, "protocolInfo");
            o.url = element(o.xml, "res");
            // Starting one past the previous match moves on to the next res, and element is given
            // that position so that it reads this one and not the first again.
            for (size_t k = o.xml.find("<res ", r + 1); k != std::string::npos;
                 k = o.xml.find("<res ", k + 1))
                o.subs.push_back(element(o.xml, "res", k));
        }
        o.caption = element(o.xml, "sec:CaptionInfoEx");
        v.push_back(o);
        // The next search begins after this object's closing tag, which is what makes the loop
        // advance and end.
        at = stop;
    }
    return v;
}

// The address that the expected URLs are built from. It has no slash at its end: the paths in the
// expectations bring their own, as in BASE + "/one/one.mp3".
const char BASE[] = "http://192.168.1.5:3321";
// The name holds an ampersand and brackets so that the title of "0" also tests escaping, and 7 is
// what must come back as UpdateID and as the Id of GetSystemUpdateID.
const upnp_ctx CTX = { BASE, "Living & <Room>", 7 };
// Begins with the colon that parts the media type from the last field of protocolInfo, so it can
// be appended straight after "audio/mpeg". The stream header has no such colon, and its test skips
// it with FLAGS + 1.
const char FLAGS[] = ":DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// A picture's: interactive transfer (bit 23) where audio and video have streaming (bit 24).
const char IMAGE_FLAGS[] = ":DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

// The counts start at -1, a value no browse gives, so a call that fails without setting them is
// told apart from one that sets them to 0, as the refused IDs are expected to do.
struct browse_result {
    int rc = 0, returned = -1, total = -1;
    std::string didl;
    std::vector<object> objects;
};

// Calls upnp_browse directly, below the SOAP layer. With children 0 the answer is the object
// itself, with 1 its children; start and count choose the page, and a count of 0 asks for
// everything from start on. The document is taken apart only on success, since a refused ID leaves
// the builder empty and there would be no wrapper to check.
browse_result browse(const std::string& id, int children, long long start = 0,
                     long long count = 0) {
    browse_result r;
    sbuf b;
    sb_init(&b);
    r.rc = upnp_browse(&b, id.c_str(), children, start, count, &CTX, &r.returned, &r.total);
    // Checked before take frees the builder: without refused memory a failed builder would mean a
    // cut document.
    EXPECT_EQ(0, b.failed);
    r.didl = take(&b);
    if (r.rc == 0) r.objects = objects_of(r.didl);
    if (r.rc == 0) {
        // The number announced must be the number written, for every page that any test asks for.
        EXPECT_EQ((size_t)r.returned, r.objects.size()) << id;
    }
    return r;
}

// Holds what XML must escape and what a URL must percent-encode, both quotes included, so one file
// tests the two encodings side by side. The audio extension keeps it listed.
const std::string ODD = "song & <b> \"q\" 'x'.mp3";
// A name in UTF-8 beyond ASCII: the title must show it unchanged, while the ID and the address
// must carry its bytes as percent escapes.
const std::string KANA = "\xe3\x83\x86\xe3\x83\xac\xe3\x83\x93.jpg";
// Takes off the extension with its dot, 4 characters, since an item's title is shown without it.
const std::string ODD_TITLE = ODD.substr(0, ODD.size() - 4);    // as an item shows it
const std::string KANA_TITLE = KANA.substr(0, KANA.size() - 4);

// Films: a folder of every kind, a subfolder, a hidden file, a link out of the root and two
// subtitles beside one video; Music: an empty folder; a file root of an audio file and one of
// a text file.
struct Tree : Registry {
    std::string outside;
    // Registry's own SetUp runs first because it provides the folder t that everything here is
    // made in. The files come before tovls_add_root so that the roots name things that exist.
    // Sizes differ on purpose, 1000 for the film and 4 for one.mp3, because the tests read them
    // back from the size attribute.
    void SetUp() override {
        Registry::SetUp();
        make_dir(t / "films");
        make_dir(t / "films/sub dir");
        make_dir(t / "music");
        make_dir(t / "out");
        write_file(t / "films/Movie One.mp4", std::string(1000, 'm'));
        write_file(t / "films/Movie One.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
        write_file(t / "films/Movie One.vtt", "WEBVTT\n");
        write_file(t / "films/clip.mkv", "mkv");
        write_file(t / "films/notes.txt", "not media");
        write_file(t / ("films/" + ODD), "odd");
        write_file(t / ("films/" + KANA), "jpeg!");
        write_file(t / "films/.hidden.mp4", "hidden");
        write_file(t / "films/sub dir/deep.mp4", "deep");
        write_file(t / "out/secret.mp4", "secret");
        // The link lies inside the root and its target outside, so it must be neither listed nor
        // resolved, although its name looks like any other video's.
        make_link(t / "out/secret.mp4", t / "films/escape.mp4");
        write_file(t / "out/one.mp3", "one!");
        write_file(t / "out/readme.txt", "text");
        ASSERT_EQ(0, tovls_add_root("Films", (t / "films").c_str()));
        ASSERT_EQ(0, tovls_add_root("Music", (t / "music").c_str()));
        ASSERT_EQ(0, tovls_add_root("one", (t / "out/one.mp3").c_str()));
        // Adding a text file as a root succeeds; it is the browse that leaves it out. So four
        // roots are registered and "0" counts three children.
        ASSERT_EQ(0, tovls_add_root("doc", (t / "out/readme.txt").c_str()));
    }
};

}  // namespace

// Checks the description mostly by exact fragments, so the order of neighbouring tags is fixed as
// well as their values: a service's SCPDURL must be followed at once by its controlURL.
TEST(UpnpDocs, DeviceDescription) {
    sbuf b;
    sb_init(&b);
    ASSERT_EQ(0, upnp_device_xml(&b, "A & <B> \xe3\x83\x86", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                 "http://[fe80::1%25eth0]:8200"));
    const std::string x = take(&b);
    // The base is given without a slash and must come out with one. It is an IPv6 address with an
    // escaped zone, whose percent sign must pass through unchanged.
    EXPECT_EQ("http://[fe80::1%25eth0]:8200/", element(x, "URLBase"));
    EXPECT_EQ(0u, x.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\""));
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaServer:1", element(x, "deviceType"));
    EXPECT_EQ("A & <B> \xe3\x83\x86", element(x, "friendlyName"));
    // element undoes the escaping, so the comparison above would also pass for a name written raw;
    // this one looks at the bytes sent.
    EXPECT_NE(std::string::npos, x.find("<friendlyName>A &amp; &lt;B&gt; \xe3\x83\x86</friendlyName>"));
    EXPECT_EQ("uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", element(x, "UDN"));
    for (const char* s : { "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>",
                           "<SCPDURL>/upnp/cds.xml</SCPDURL><controlURL>/upnp/control/cds</controlURL>",
                           "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>",
                           "<SCPDURL>/upnp/cms.xml</SCPDURL><controlURL>/upnp/control/cms</controlURL>",
                           "<serviceType>urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1</serviceType>"
                           "<serviceId>urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar</serviceId>"
                           "<SCPDURL>/upnp/registrar.xml</SCPDURL><controlURL>/upnp/control/registrar</controlURL>",
                           "<width>48</width><height>48</height><depth>24</depth><url>/upnp/icon-48.png</url>",
                           "<width>120</width><height>120</height><depth>24</depth><url>/upnp/icon-120.png</url>" })
        EXPECT_NE(std::string::npos, x.find(s)) << s;
    // The two closing tags with their line ends are 9 + 1 + 7 + 1 = 18 characters, so the document
    // must end exactly there.
    EXPECT_EQ(x.size() - 18, x.rfind("</device>\n</root>\n"));
}

// The three service descriptions are fixed texts, so they can be checked as a whole: well framed,
// naming the actions that the control tests call, and consistent within themselves.
TEST(UpnpDocs, ServiceDescriptionsNameEveryAction) {
    size_t n = 0;
    const std::string cds = upnp_cds_xml(&n);
    // The string was made up to the first NUL, so equal lengths mean that n leaves the terminator
    // out and that no NUL lies inside the text.
    EXPECT_EQ(n, cds.size());
    const std::string cms = upnp_cms_xml(&n);
    EXPECT_EQ(n, cms.size());
    const std::string mrr = upnp_registrar_xml(&n);
    EXPECT_EQ(n, mrr.size());
    for (const std::string* d : { &cds, &cms, &mrr }) {
        EXPECT_EQ(0u, d->find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"));
        EXPECT_EQ(d->size() - 8, d->rfind("</scpd>\n"));
    }
    for (const char* a : { "Browse", "Search", "GetSearchCapabilities", "GetSortCapabilities", "GetSystemUpdateID" })
        EXPECT_NE(std::string::npos, cds.find(std::string("<action><name>") + a + "</name>")) << a;
    for (const char* a : { "GetProtocolInfo", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo" })
        EXPECT_NE(std::string::npos, cms.find(std::string("<action><name>") + a + "</name>")) << a;
    for (const char* a : { "IsAuthorized", "IsValidated", "RegisterDevice" })
        EXPECT_NE(std::string::npos, mrr.find(std::string("<action><name>") + a + "</name>")) << a;
    // Every argument's state variable is declared.
    for (const std::string* d : { &cds, &cms, &mrr })
        for (size_t k = d->find("<relatedStateVariable>"); k != std::string::npos;
             k = d->find("<relatedStateVariable>", k + 1)) {
            const std::string v = element(*d, "relatedStateVariable", k);
            // An argument has a name element as well; requiring dataType right after the name
            // picks out the declaration of the state variable, so a mere mention does not count.
            EXPECT_NE(std::string::npos, d->find("<name>" + v + "</name><dataType>")) << v;
        }
}

// The CRC that PNG chunks carry, worked out bit by bit with no table. It is written here on its
// own so that the icons are checked against an independent sum. The register starts as all ones
// and is complemented at the end, as the format asks; leaving out either step would give other
// sums.
static uint32_t crc32_of(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Subtracting the low bit from 0 gives a mask of all ones or of zeros, so the polynomial
        // is applied just when a one is shifted out. From c = 2 the result is 1; from c = 1 it is
        // 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores its numbers with the high byte first. The casts come before the shifts, since a byte
// of 0x80 or more shifted by 24 as an int would run into the sign bit. The bytes 0, 0, 0, 48 read
// as 48.
static uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Each icon is a whole PNG of its size: signature, IHDR first, chunks whose CRCs hold, IEND last.
TEST(UpnpDocs, IconsArePngsOfTheirSize) {
    for (int px : { UPNP_ICON_SMALL_PX, UPNP_ICON_LARGE_PX }) {
        size_t n = 0;
        const unsigned char* p = upnp_icon(px, &n);
        ASSERT_NE(nullptr, p);
        // The least a PNG can be here: the signature of 8 bytes, an IHDR chunk of 25 (length 4,
        // type 4, data 13, CRC 4) and an empty IEND of 12. It also makes the fixed offsets read
        // below lie inside the data.
        ASSERT_GT(n, 8u + 25 + 12);
        EXPECT_LT(n, 2048u) << "kept small";
        EXPECT_EQ(0, memcmp(p, "\x89PNG\r\n\x1a\n", 8));
        std::vector<std::string> kinds;
        size_t at = 8;
        // A chunk with no data takes 12 bytes: length, type and CRC. With fewer left there is no
        // chunk to read, and the check on n after the loop reports the leftover.
        while (at + 12 <= n) {
            uint32_t len = be32(p + at);
            // An assertion and not an expectation, because a wrong length would send the CRC below
            // past the end of the icon.
            ASSERT_LE(at + 12 + len, n);
            // The type is 4 letters without a terminator, so the length is given.
            kinds.emplace_back(reinterpret_cast<const char*>(p + at + 4), 4);
            // The CRC covers the type and the data but not the length field, hence the start at 4
            // and the size of len + 4; the stored value follows the data at 8 + len.
            EXPECT_EQ(be32(p + at + 8 + len), crc32_of(p + at + 4, len + 4)) << px << kinds.back();
            if (kinds.size() == 1) {
                // Data begins 8 bytes into the chunk. For IHDR that is the width, then the height
                // at 12, the bit depth at 16 and the colour type at 17.
                EXPECT_EQ((uint32_t)px, be32(p + at + 8));
                EXPECT_EQ((uint32_t)px, be32(p + at + 12));
                EXPECT_EQ(8, p[at + 16]);  // 8 bits per channel
                EXPECT_EQ(2, p[at + 17]);  // RGB: the depth of 24 the description gives
            }
            at += 12 + len;
        }
        EXPECT_EQ(n, at);
        // The exact list also fixes that the pixels lie in one IDAT and that no extra chunks, such
        // as text or time, add to the size.
        EXPECT_EQ((std::vector<std::string>{ "IHDR", "IDAT", "IEND" }), kinds);
    }
    // Starts at 5 so that the check for 0 shows that asking for a size there is no icon for really
    // resets the length.
    size_t n = 5;
    EXPECT_EQ(nullptr, upnp_icon(64, &n));
    EXPECT_EQ(0u, n);
}

TEST(UpnpXml, EscapesAsListingsAndReplacesWhatXmlCannotCarry) {
    struct row { const char* in; const char* out; };
    // Malformed UTF-8 gives one replacement character for each bad byte, so the two bytes of a cut
    // sequence give two; a well-formed character that XML forbids gives one for its three bytes.
    // Some literals are split, as in "\x01" "b", because a hex escape would otherwise take the
    // letter b as another digit.
    static const row ROWS[] = {
        { "plain name.mp4", "plain name.mp4" },
        { "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#x27;f" },
        { "\xe3\x83\x86\xe3\x83\xac\xe3\x83\x93 \xf0\x9f\x8e\xac", "\xe3\x83\x86\xe3\x83\xac\xe3\x83\x93 \xf0\x9f\x8e\xac" },
        { "t\tl\nc\r", "t&#x9;l&#xA;c&#xD;" },
        { "a\x01" "b\x1f" "c", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c" },
        { "caf\xe9!", "caf\xef\xbf\xbd!" },                     // Latin-1
        { "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd" },             // overlong
        { "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },  // a surrogate
        { "x\xef\xbf\xbe" "y\xef\xbf\xbf", "x\xef\xbf\xbd" "y\xef\xbf\xbd" },  // one for each
        { "\xef\xbf\xbd", "\xef\xbf\xbd" }, { "cut\xe3\x83", "cut\xef\xbf\xbd\xef\xbf\xbd" },
        { "\x7f", "\x7f" }, { "", "" } };
    for (const row& r : ROWS) EXPECT_EQ(r.out, xml_of(r.in)) << r.in;
    EXPECT_EQ("", xml_of(nullptr));
}

namespace {

// Wraps an action element as a control point sends it. The head goes between the Envelope's start
// and the Body, which is where a Header element belongs; it is empty in most rows.
std::string envelope(const std::string& inner, const std::string& head = "") {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" + head +
           "<s:Body>" + inner + "</s:Body></s:Envelope>";
}

const std::string CDS_NS = "urn:schemas-upnp-org:service:ContentDirectory:1";
const std::string CMS_NS = "urn:schemas-upnp-org:service:ConnectionManager:1";

// One action under the prefix u, with its namespace declared on the element itself. The arguments
// are put in as raw XML, so a row can pass broken markup through here. The namespace is
// ContentDirectory's unless another is given, which is how the rows for a wrong service are made.
std::string action(const std::string& name, const std::string& args, const std::string& ns = CDS_NS) {
    return envelope("<u:" + name + " xmlns:u=\"" + ns + "\">" + args + "</u:" + name + ">");
}

// A full Browse with its six arguments. The ID goes in without XML escaping, so it must be free of
// markup; the IDs used are percent-encoded already, which leaves neither an ampersand nor a
// bracket. A count of 0 asks for the rest of the folder.
std::string browse_body(const std::string& id, const std::string& flag, int start = 0, int count = 0) {
    return action("Browse", "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
                                "</BrowseFlag><Filter>*</Filter><StartingIndex>" +
                                std::to_string(start) + "</StartingIndex><RequestedCount>" +
                                std::to_string(count) + "</RequestedCount><SortCriteria></SortCriteria>");
}

// What a body must give. How much is compared depends on rc: nothing more for SOAP_BAD_XML, the
// action and service for SOAP_BAD_ARGS, and the arguments too for 0.
struct parse_row {
    std::string body;
    int rc;
    const char* action;
    const char* service;
    std::vector<std::pair<std::string, std::string>> args;
};

}  // namespace

TEST(UpnpSoap, EnvelopeReading) {
    // The loop runs to SOAP_ARGS_MAX inclusive, so there is one argument too many. The names are
    // numbered to be distinct; a repeated name is refused for a reason of its own, which another
    // row covers.
    const std::string many = [] {
        std::string a;
        for (int i = 0; i <= SOAP_ARGS_MAX; ++i) a += "<A" + std::to_string(i) + ">x</A" + std::to_string(i) + ">";
        return a;
    }();
    // The value alone fills the limit, so the envelope around it takes the body past it.
    const std::string big = action("Browse", "<ObjectID>" + std::string(SOAP_BODY_MAX_BYTES, 'x') + "</ObjectID>");
    const std::string long_name(SOAP_NAME_MAX_BYTES + 1, 'N');
    // Three results are told apart. Broken or unexpected XML refuses the body; arguments that are
    // too many, repeated or named too long are refused with the action still known; an action or
    // namespace too long to hold reads as "" with result 0. The row with a NUL inside CDATA is
    // given its length, 10 + 9 + 3 + 3 + 11 = 36, because a plain literal would end at the NUL.
    const parse_row rows[] = {
        { browse_body("0", "BrowseDirectChildren", 7, 7), 0, "Browse", CDS_NS.c_str(),
          { { "ObjectID", "0" }, { "BrowseFlag", "BrowseDirectChildren" }, { "Filter", "*" },
            { "StartingIndex", "7" }, { "RequestedCount", "7" }, { "SortCriteria", "" } } },
        // other prefixes, a default namespace, blanks, comments, a header, a BOM
        { "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- c -->\n"
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>\n"
          "  <SOAP-ENV:Header><x:a xmlns:x=\"y\"><b>1</b><c/></x:a></SOAP-ENV:Header>\n"
          "  <SOAP-ENV:Body >\n    <m:GetSystemUpdateID xmlns:m=\"" + CDS_NS + "\" />\n"
          "  </SOAP-ENV:Body>\n</SOAP-ENV:Envelope >\n<!-- end -->\n",
          0, "GetSystemUpdateID", CDS_NS.c_str(), {} },
        { envelope("<Browse xmlns=\"" + CDS_NS + "\"><ObjectID>0</ObjectID></Browse>"), 0, "Browse",
          CDS_NS.c_str(), { { "ObjectID", "0" } } },
        { "<s:Envelope xmlns:s=\"e\" xmlns:u=\"" + CDS_NS + "\"><s:Body><u:Browse><ObjectID>1</ObjectID>"
          "</u:Browse></s:Body></s:Envelope>", 0, "Browse", CDS_NS.c_str(), { { "ObjectID", "1" } } },
        // entities, character references, CDATA, an empty argument, a comment inside a value
        { action("Browse", "<ObjectID>0/a%20b &amp; &lt;c&gt; &quot;&apos; &#38;&#x3C;&#x30c6;&#128250;</ObjectID>"
                           "<Filter><![CDATA[<dc:title> & ]]>x</Filter><SortCriteria/><U:BrowseFlag>"
                           "Browse<!-- y -->Metadata</U:BrowseFlag>"),
          0, "Browse", CDS_NS.c_str(),
          { { "ObjectID", "0/a%20b & <c> \"' &<\xe3\x83\x86\xf0\x9f\x93\xba" }, { "Filter", "<dc:title> & x" },
            { "SortCriteria", "" }, { "BrowseFlag", "BrowseMetadata" } } },
        { action("Browse", "<ObjectID>a\tb\r\nc</ObjectID>"), 0, "Browse", CDS_NS.c_str(),
          { { "ObjectID", "a\tb\r\nc" } } },
        { action(long_name, ""), 0, "", CDS_NS.c_str(), {} },  // no action by that name
        { action("Browse", "", "urn:x:" + std::string(200, 'y')), 0, "Browse", "", {} },
        // arguments that cannot be taken
        { action("Browse", many), SOAP_BAD_ARGS, "Browse", CDS_NS.c_str(), {} },
        { action("Browse", "<ObjectID>0</ObjectID><ObjectID>1</ObjectID>"), SOAP_BAD_ARGS, "Browse", CDS_NS.c_str(), {} },
        { action("Browse", "<" + long_name + ">0</" + long_name + ">"), SOAP_BAD_ARGS, "Browse", CDS_NS.c_str(), {} },
        // no envelope with one action
        { "", SOAP_BAD_XML, "", "", {} },
        { "<?xml version=\"1.0\"?>", SOAP_BAD_XML, "", "", {} },
        { "<!DOCTYPE x [<!ENTITY e \"boom\">]>" + browse_body("0", "BrowseMetadata"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>&e;</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>&#0;</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>&#xD800;</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>&#x110000;</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>&#x;</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>&amp</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>a\x01" "b</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID><x>0</x></ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>0</ObjectId>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID>0"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID a=b>0</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID:>0</ObjectID:>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<:ObjectID>0</:ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<a:b:ObjectID>0</a:b:ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID a=\"<\">0</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID a=\"1\"b=\"2\">0</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "<ObjectID><![CDATA[0</ObjectID>"), SOAP_BAD_XML, "", "", {} },
        { action("Browse", std::string("<ObjectID><![CDATA[a\0b]]></ObjectID>", 36)), SOAP_BAD_XML, "", "", {} },
        { action("Browse", "text between") , SOAP_BAD_XML, "", "", {} },
        { envelope("<u:A xmlns:u=\"x\"/><u:B xmlns:u=\"x\"/>"), SOAP_BAD_XML, "", "", {} },
        { envelope(""), SOAP_BAD_XML, "", "", {} },
        { "<s:Envelope xmlns:s=\"e\"><s:Body/></s:Envelope>", SOAP_BAD_XML, "", "", {} },
        { "<s:Envelope xmlns:s=\"e\"><s:Head/><s:Body><u:A/></s:Body></s:Envelope>", SOAP_BAD_XML, "", "", {} },
        { "<s:Env xmlns:s=\"e\"><s:Body><u:A/></s:Body></s:Env>", SOAP_BAD_XML, "", "", {} },
        { browse_body("0", "BrowseMetadata") + "x", SOAP_BAD_XML, "", "", {} },
        { browse_body("0", "BrowseMetadata") + "<s:Envelope/>", SOAP_BAD_XML, "", "", {} },
        { browse_body("0", "BrowseMetadata").substr(0, 200), SOAP_BAD_XML, "", "", {} },
        { envelope("<u:A xmlns:u=\"x\"/>", "<s:Header><a><b><c><d><e><f><g><h><i><j><k><l><m><n><o><p><q><r>"
                   "</r></q></p></o></n></m></l></k></j></i></h></g></f></e></d></c></b></a></s:Header>"),
          SOAP_BAD_XML, "", "", {} },
        { "<!-- open " + browse_body("0", "BrowseMetadata"), SOAP_BAD_XML, "", "", {} },
        { big, SOAP_BAD_XML, "", "", {} } };
    // One block serves every row and is not cleared in between, so soap_parse must set whatever it
    // reports and not rely on a zeroed call.
    soap_call* c = static_cast<soap_call*>(malloc(sizeof(soap_call)));
    ASSERT_NE(nullptr, c);
    for (const parse_row& r : rows) {
        // Bounds the text printed on a failure: one of the rows is longer than
        // SOAP_BODY_MAX_BYTES.
        const std::string label = r.body.substr(0, 300);
        int rc = soap_parse(r.body.data(), r.body.size(), c);
        EXPECT_EQ(r.rc, rc) << label;
        // After a wrong result, or a body refused as XML, the contents of the call mean nothing
        // and are not looked at.
        if (rc != r.rc || rc == SOAP_BAD_XML) continue;
        // Compared for SOAP_BAD_ARGS too: the action and service must be readable even when the
        // arguments are not, so that the control layer can answer with fault 402 and not treat the
        // body as broken XML.
        EXPECT_STREQ(r.action, c->action) << label;
        EXPECT_STREQ(r.service, c->service) << label;
        if (rc != 0) continue;
        // Stops the test on a wrong count, since the loop below indexes the expected arguments by
        // nargs.
        ASSERT_EQ((int)r.args.size(), c->nargs) << label;
        for (int i = 0; i < c->nargs; ++i) {
            EXPECT_EQ(r.args[i].first, c->arg[i].name) << label;
            EXPECT_EQ(r.args[i].second, c->arg[i].value) << label;
            EXPECT_EQ(r.args[i].second.c_str() == nullptr, false);
        }
        // An argument that was not sent is null, which differs from one sent empty, whose value is
        // "".
        EXPECT_EQ(nullptr, soap_arg_value(c, "Nope"));
    }
    // A null body of length 0 is refused like an empty one.
    EXPECT_EQ(SOAP_BAD_XML, soap_parse(nullptr, 0, c));
    // Exactly the limit is read.
    std::string at_limit = action("Browse", "<ObjectID>0</ObjectID>");
    // Blanks after the envelope are allowed, so padding there reaches the limit to the byte
    // without changing the call. The row big shows the other side of the bound.
    at_limit += std::string(SOAP_BODY_MAX_BYTES - at_limit.size(), ' ');
    EXPECT_EQ(0, soap_parse(at_limit.data(), at_limit.size(), c));
    free(c);
}

TEST_F(Tree, RootOfRootsHoldsTheRoots) {
    // With children 0 the answer is "0" itself: one object whose title is the server's name and
    // whose parent is -1.
    browse_result m = browse("0", 0);
    ASSERT_EQ(0, m.rc);
    ASSERT_EQ(1u, m.objects.size());
    EXPECT_EQ(1, m.total);
    EXPECT_TRUE(m.objects[0].container);
    EXPECT_EQ("0", m.objects[0].id);
    EXPECT_EQ("-1", m.objects[0].parent);
    EXPECT_EQ("Living & <Room>", m.objects[0].title);
    // Four roots are registered but the text file does not count, so the number agrees with what a
    // browse of the children returns.
    EXPECT_NE(std::string::npos, m.objects[0].xml.find(" childCount=\"3\""));
    EXPECT_EQ("object.container.storageFolder", m.objects[0].cls);

    browse_result c = browse("0", 1);
    ASSERT_EQ(0, c.rc);
    EXPECT_EQ(3, c.total);  // the text file root is no object
    ASSERT_EQ(3u, c.objects.size());
    EXPECT_EQ("0/Films", c.objects[0].id);
    EXPECT_EQ("Films", c.objects[0].title);
    EXPECT_TRUE(c.objects[0].container);
    EXPECT_EQ("0/Music", c.objects[1].id);
    // A root that is a file is an item directly under "0". Its ID is the root's name alone, while
    // its address has the root's name and then the file's, /one/one.mp3.
    const object& one = c.objects[2];
    EXPECT_FALSE(one.container);
    EXPECT_EQ("0/one", one.id);
    EXPECT_EQ("0", one.parent);
    EXPECT_EQ("one", one.title);  // an item's title is its name without the extension
    // The content "one!" is 4 bytes.
    EXPECT_EQ("4", one.size);
    EXPECT_EQ(std::string(BASE) + "/one/one.mp3", one.url);
    EXPECT_EQ(std::string("http-get:*:audio/mpeg") + FLAGS, one.protocol);
    for (const object& o : c.objects) EXPECT_EQ("0", o.parent);
    // Each is its own metadata.
    for (const object& o : c.objects) {
        // A browse of the object by its own ID must describe it as the listing did, here for
        // folder roots and for the file root.
        browse_result self = browse(o.id, 0);
        ASSERT_EQ(0, self.rc) << o.id;
        ASSERT_EQ(1u, self.objects.size());
        EXPECT_EQ(o.id, self.objects[0].id);
        EXPECT_EQ(o.title, self.objects[0].title);
        EXPECT_EQ(o.parent, self.objects[0].parent);
    }
    // Two refusals: 710 for an object that exists but is no container, 701 for an ID that names no
    // object. The text root gets the second although it is registered.
    EXPECT_EQ(710, browse("0/one", 1).rc);
    EXPECT_EQ(701, browse("0/doc", 0).rc);
}

TEST_F(Tree, FolderChildrenKindsSizesAddressesAndSubtitles) {
    browse_result r = browse("0/Films", 1);
    ASSERT_EQ(0, r.rc);
    // One expected object in listing order; size and mime are empty for the folder, which has no
    // res element.
    struct want { const char* title; const char* cls; const char* size; const char* mime; };
    const std::string sub_dir = "sub dir";
    // The order is part of the check: the folder comes first, then the files by name without
    // regard to case, which puts "clip" before "Movie One".
    const want wants[] = {
        { "sub dir", "object.container.storageFolder", "", "" },
        { "clip", "object.item.videoItem", "3", "video/x-matroska" },  // natural order: case aside
        { "Movie One", "object.item.videoItem", "1000", "video/mp4" },
        { ODD_TITLE.c_str(), "object.item.audioItem.musicTrack", "3", "audio/mpeg" },
        { KANA_TITLE.c_str(), "object.item.imageItem.photo", "5", "image/jpeg" } };
    // The folder has ten entries. Five are listed; the two subtitles, the text file, the hidden
    // file and the link out of the root are left out, and the total leaves them out too.
    ASSERT_EQ(5u, r.objects.size()) << r.didl;
    EXPECT_EQ(5, r.total);
    for (size_t i = 0; i < r.objects.size(); ++i) {
        const object& o = r.objects[i];
        EXPECT_EQ(wants[i].title, o.title);
        EXPECT_EQ(wants[i].cls, o.cls) << o.title;
        EXPECT_EQ("0/Films", o.parent);
        EXPECT_EQ(wants[i].size, o.size) << o.title;
        if (!o.container) {
            // Pictures are announced with other flags than sound and video, and the media type
            // decides which.
            const char* flags = strncmp(wants[i].mime, "image/", 6) == 0 ? IMAGE_FLAGS : FLAGS;
            EXPECT_EQ(std::string("http-get:*:") + wants[i].mime + flags, o.protocol) << o.title;
        }
    }
    // An ID is "0/" followed by the root's name and the path below it, percent-encoded piece by
    // piece with the slashes kept. The same spelling follows BASE in an address.
    EXPECT_EQ("0/Films/sub%20dir", r.objects[0].id);
    // A folder's container counts what its own Browse shows: deep.mp4 alone.
    EXPECT_NE(std::string::npos, r.didl.find("id=\"0/Films/sub%20dir\" parentID=\"0/Films\" "
                                             "restricted=\"1\" searchable=\"1\" childCount=\"1\""))
        << r.didl;
    EXPECT_EQ("0/Films/Movie%20One.mp4", r.objects[2].id);
    EXPECT_EQ(std::string(BASE) + "/Films/Movie%20One.mp4", r.objects[2].url);
    // The quotes, brackets, blanks and the ampersand are percent-encoded, so the address needs no
    // XML escaping after that.
    EXPECT_EQ(std::string(BASE) + "/Films/song%20%26%20%3Cb%3E%20%22q%22%20%27x%27.mp3", r.objects[3].url);
    EXPECT_EQ(std::string(BASE) + "/Films/%E3%83%86%E3%83%AC%E3%83%93.jpg", r.objects[4].url);
    // The raw name is escaped in the title, never in the ID or the address.
    EXPECT_NE(std::string::npos, r.didl.find("<dc:title>song &amp; &lt;b&gt; &quot;q&quot; &#x27;x&#x27;</dc:title>"));
    // Subtitles beside the one video that has them, srt first.
    EXPECT_EQ((std::vector<std::string>{ std::string(BASE) + "/Films/Movie%20One.srt",
                                         std::string(BASE) + "/Films/Movie%20One.vtt" }),
              r.objects[2].subs);
    // A subtitle's res has the wildcard where the media's own res has its flags.
    EXPECT_NE(std::string::npos, r.objects[2].xml.find("<res protocolInfo=\"http-get:*:text/srt:*\">"));
    EXPECT_NE(std::string::npos, r.objects[2].xml.find("<res protocolInfo=\"http-get:*:text/vtt:*\">"));
    // The caption element holds one address, the first of the subtitles, so with both files
    // present it is the .srt.
    EXPECT_EQ(std::string(BASE) + "/Films/Movie%20One.srt", r.objects[2].caption);
    EXPECT_NE(std::string::npos, r.objects[2].xml.find("<sec:CaptionInfoEx sec:type=\"srt\">"));
    // clip.mkv lies in the same folder but shares no stem with a subtitle, so it must have neither
    // extra res elements nor a caption.
    EXPECT_TRUE(r.objects[1].subs.empty());
    EXPECT_EQ("", r.objects[1].caption);
    // Metadata of the video finds the same subtitles, through resolution.
    browse_result v = browse("0/Films/Movie%20One.mp4", 0);
    ASSERT_EQ(0, v.rc);
    ASSERT_EQ(1u, v.objects.size());
    // The listing and the single object must agree byte for byte, subtitles included, although one
    // comes from reading the folder and the other from resolving an ID.
    EXPECT_EQ(r.objects[2].xml, v.objects[0].xml);
    // Deeper: the subfolder's child and its parent.
    browse_result d = browse("0/Films/sub%20dir", 1);
    ASSERT_EQ(0, d.rc);
    ASSERT_EQ(1u, d.objects.size());
    EXPECT_EQ("0/Films/sub%20dir/deep.mp4", d.objects[0].id);
    EXPECT_EQ("0/Films/sub%20dir", d.objects[0].parent);
    EXPECT_EQ(std::string(BASE) + "/Films/sub%20dir/deep.mp4", d.objects[0].url);
    browse_result dm = browse("0/Films/sub%20dir", 0);
    ASSERT_EQ(1u, dm.objects.size());
    // The parent is found from the ID itself: the last piece is taken off "0/Films/sub%20dir".
    EXPECT_EQ("0/Films", dm.objects[0].parent);
    EXPECT_NE(std::string::npos, dm.objects[0].xml.find(" childCount=\"1\""));
    // An empty folder.
    browse_result e = browse("0/Music", 1);
    // An empty folder is a success with no objects, not an error; the document is still a whole
    // wrapper, which browse has checked.
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ(0, e.total);
    EXPECT_EQ(0, e.returned);
}

TEST_F(Tree, EveryListedIdComesBackToItsObject) {
    // Walks the whole tree breadth first from "0". Containers found are put at the end of the
    // queue and browsed in turn.
    std::vector<std::string> queue = { "0" };
    int seen = 0;
    // Goes by index, because push_back inside the loop may move the vector's storage. The bound of
    // 100 ends the walk should a container ever list itself or one above it.
    for (size_t k = 0; k < queue.size() && k < 100; ++k) {
        browse_result c = browse(queue[k], 1);
        ASSERT_EQ(0, c.rc) << queue[k];
        for (const object& o : c.objects) {
            ++seen;
            EXPECT_EQ(queue[k], o.parent);
            browse_result self = browse(o.id, 0);
            ASSERT_EQ(1u, self.objects.size()) << o.id;
            EXPECT_EQ(o.parent, self.objects[0].parent);
            EXPECT_EQ(o.title, self.objects[0].title);
            EXPECT_EQ(o.container, self.objects[0].container);
            if (o.container) queue.push_back(o.id);
        }
    }
    // Three roots, five objects in Films and one in its subfolder; Music is empty and adds
    // nothing. An exact count shows that nothing is listed twice or missed.
    EXPECT_EQ(3 + 5 + 1, seen);
}

TEST_F(Tree, IdsThatNameNothingOrLeaveARoot) {
    // The kinds of refusal covered: IDs that are not "0" or "0/" and a path, empty or dot pieces
    // plain and escaped, an escaped slash inside a piece, a bad escape and an escaped NUL,
    // backslash and line end, files that exist but are no objects, and a path below a root that is
    // a file. They share the answer 701, so an answer does not tell which case it was.
    static const char* const BAD[] = {
        "", "1", "00", "0/", "-1", "0/Nope", "0//Films", "0/Films/", "0/Films//clip.mkv",
        "0/Films/../out/secret.mp4", "0/Films/%2E%2E/out/secret.mp4", "0/Films/..%2Fout%2Fsecret.mp4",
        "0/Films/sub%20dir/../../out/one.mp3", "0/Films/./clip.mkv", "0/Films/escape.mp4",
        "0/Films/.hidden.mp4x", "0/Films/notes.txt", "0/Films/Movie%20One.srt", "0/Films/nope.mp4",
        "0/Films/a%zz", "0/Films/a%00.mp4", "0/Films%2Fclip.mkv", "0/one/one.mp3", "0/Films\\clip.mkv",
        "0/Films/clip.mkv\n" };
    for (const char* id : BAD)
        for (int children : { 0, 1 }) {
            browse_result r = browse(id, children);
            EXPECT_EQ(701, r.rc) << id << " " << children;
            // A refusal must write nothing: the caller makes its fault in the same builder, and
            // both counts are set to 0.
            EXPECT_EQ("", r.didl) << id;
            EXPECT_EQ(0, r.returned);
            EXPECT_EQ(0, r.total);
        }
    // The link out of the root is left out of its folder too.
    for (const object& o : browse("0/Films", 1).objects) EXPECT_NE("escape.mp4", o.title);
    // The prefix has 9 characters before the filler, so the ID is longer than OBJECT_ID_MAX_BYTES.
    const std::string long_id = "0/Films/" + std::string(OBJECT_ID_MAX_BYTES, 'a');
    EXPECT_EQ(701, browse(long_id, 0).rc);
    EXPECT_EQ(710, browse("0/Films/clip.mkv", 1).rc);
    // An ID spelled with other escapes names the same object and comes back canonical.
    browse_result same = browse("0/%46ilms/Movie%20One%2emp4", 0);
    // %46 is F and %2e is the dot. They name the same object, but the answer spells them plainly
    // and keeps %20 for the blank, so a client that compares IDs sees one spelling.
    ASSERT_EQ(0, same.rc);
    EXPECT_EQ("0/Films/Movie%20One.mp4", same.objects[0].id);
}

TEST_F(Tree, PagesOfSevenCoverTheFolderOnce) {
    make_dir(t / "many");
    // Names run from t100 to t119, and since they are equally long their order by name is their
    // order by number. File i holds i bytes, so a size tells which file an object is.
    for (int i = 0; i < 20; ++i) write_file(t / ("many/t" + std::to_string(100 + i) + ".mp3"), std::string(i, 'x'));
    write_file(t / "many/skip.txt", "no");
    make_dir(t / "many/a folder");
    ASSERT_EQ(0, tovls_add_root("many", (t / "many").c_str()));
    browse_result whole = browse("0/many", 1);
    // Twenty audio files and one folder; skip.txt is not counted.
    ASSERT_EQ(21u, whole.objects.size());
    std::vector<std::string> paged;
    std::vector<int> counts;
    // The starts are 0, 7, 14 and 21. The last lies just past the end, so its page is empty but a
    // success, and its total is still 21.
    for (int start = 0; start < 28; start += 7) {
        browse_result p = browse("0/many", 1, start, 7);
        ASSERT_EQ(0, p.rc);
        EXPECT_EQ(21, p.total);
        counts.push_back(p.returned);
        for (const object& o : p.objects) paged.push_back(o.xml);
    }
    EXPECT_EQ((std::vector<int>{ 7, 7, 7, 0 }), counts);
    std::vector<std::string> all;
    for (const object& o : whole.objects) all.push_back(o.xml);
    // The pages joined must equal the whole listing in content and order, which shows that no
    // object is repeated or lost where two pages meet.
    EXPECT_EQ(all, paged);
    // The folder has index 0, so index k is the file t(99 + k): 19 is t118, and 20 is t119 with
    // its 19 bytes. Two objects are left of the seven asked for.
    browse_result tail = browse("0/many", 1, 19, 7);
    EXPECT_EQ(2, tail.returned);
    EXPECT_EQ("t118", tail.objects[0].title);
    EXPECT_EQ("19", tail.objects[1].size);
    // The largest index that 32 bits can hold: it must neither wrap nor fail, but give an empty
    // page with the right total.
    browse_result far = browse("0/many", 1, 4294967295LL, 7);
    EXPECT_EQ(0, far.returned);
    EXPECT_EQ(21, far.total);
    // The root of roots pages the same way.
    browse_result r1 = browse("0", 1, 1, 2);
    ASSERT_EQ(2, r1.returned);
    EXPECT_EQ("0/Music", r1.objects[0].id);
    // Films, Music, one and the folder added here; the text root is still left out.
    EXPECT_EQ(4, r1.total);
}

namespace {

// The end of a whole Browse answer. Finding it at the very end of a body is the sign that the
// answer was not cut short.
const std::string RESPONSE_END = "</u:BrowseResponse></s:Body></s:Envelope>\n";

struct control_result {
    // Is 0, UPNP_FAULT with a fault envelope in the body, or SOAP_BAD_XML with an empty body.
    int rc;  // upnp_control's result
    std::string body;
};

// One call through the SOAP layer, with no stream asked for, so the answer is made whole in the
// builder. A null soapaction stands for a request without that header, and the action is then
// taken from the body alone.
control_result control(upnp_service s, const std::string& body, const char* soapaction = nullptr) {
    sbuf b;
    sb_init(&b);
    control_result r;
    r.rc = upnp_control(&b, s, soapaction, body.data(), body.size(), &CTX);
    EXPECT_EQ(0, b.failed);
    r.body = take(&b);
    return r;
}

// Checks what the faults have in common, their result and their two fixed strings, and returns the
// code for the test to compare. It records failures without ending the test, so a wrong answer may
// also show up as an empty code.
std::string fault_code(const control_result& r) {
    EXPECT_EQ(UPNP_FAULT, r.rc);
    EXPECT_EQ("UPnPError", element(r.body, "faultstring"));
    EXPECT_EQ("s:Client", element(r.body, "faultcode"));
    return element(r.body, "errorCode");
}

}  // namespace

TEST_F(Tree, BrowseThroughControlCarriesTheDidlAndCounts) {
    // Asks for two of the five from index 1, with the action name in quotes as the header usually
    // carries it; the call further down sends it without quotes.
    control_result r = control(UPNP_CDS, browse_body("0/Films", "BrowseDirectChildren", 1, 2),
                               "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    ASSERT_EQ(0, r.rc) << r.body;
    EXPECT_EQ(0u, r.body.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "));
    // The DIDL document travels as text inside Result, so its markup appears escaped in the raw
    // body.
    EXPECT_NE(std::string::npos, r.body.find("<s:Body><u:BrowseResponse xmlns:u=\"" + CDS_NS + "\"><Result>&lt;DIDL-Lite "));
    EXPECT_EQ("2", element(r.body, "NumberReturned"));
    EXPECT_EQ("5", element(r.body, "TotalMatches"));
    EXPECT_EQ("7", element(r.body, "UpdateID"));
    // Taking one layer of escaping off Result must give exactly the document that upnp_browse
    // writes, so the control layer neither changes it nor makes it a second way.
    EXPECT_EQ(browse("0/Films", 1, 1, 2).didl, element(r.body, "Result"));
    EXPECT_EQ(r.body.size() - RESPONSE_END.size(), r.body.rfind(RESPONSE_END));
    control_result m = control(UPNP_CDS, browse_body("0", "BrowseMetadata"), "urn:schemas-upnp-org:service:ContentDirectory:1#Browse");
    EXPECT_EQ(0, m.rc);
    // For metadata the object itself is the one match, whatever it holds.
    EXPECT_EQ("1", element(m.body, "TotalMatches"));
}

namespace {

// The answer upnp_control makes with a stream asked for: the stream read to its end in reads
// of cap bytes (its length into *length), or the envelope it made whole (*length -1).
control_result control_streamed(const std::string& body, long long budget, long long* length,
                                size_t cap = 5003) {
    sbuf b;
    sb_init(&b);
    // The fields are the budget, the stream to be set and its length. The -7 is a mark that no
    // real length can be.
    upnp_streamed st = {budget, nullptr, -7};
    control_result r;
    r.rc = upnp_control(&b, UPNP_CDS, nullptr, body.data(), body.size(), &CTX, &st);
    EXPECT_EQ(0, b.failed);
    r.body = take(&b);
    *length = -1;
    // A stream is handed out just for an answer that succeeded, and then the builder must stay
    // empty: the body comes through one of the two, never both.
    if (st.st) {
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("", r.body);
        *length = st.length;
        std::vector<char> buf(cap);
        // Reads until a read gives 0, the end or a stop. A cap of 5003 puts the borders between
        // reads at shifting places, so they fall inside entities as well.
        for (size_t k; (k = upnp_stream_read(st.st, buf.data(), cap)) > 0;) r.body.append(buf.data(), k);
        // The stream holds counted memory until it is closed, also when it has been read to its
        // end.
        upnp_stream_close(st.st);
    }
    return r;
}

}  // namespace

// A folder's children come in pieces of exactly the announced length, byte for byte the answer
// made whole, names heavy with what XML escapes included; every other browse and every fault
// is made whole as before. Past the budget a folder's Browse is fault 501, holding nothing.
TEST_F(Tree, BrowseInPiecesIsTheWholeAnswer) {
    make_dir(t / "amp");
    // An ampersand is escaped once for the DIDL and again for the envelope, growing from 1 to 9
    // characters as "&amp;amp;". The 120 of them make 1080 bytes of one title, so 600 files give a
    // long answer whose length is far from that of the raw names.
    const std::string amps(120, '&');
    for (int i = 0; i < 600; ++i) write_file(t / ("amp/" + amps + "<\"" + std::to_string(1000 + i) + ".mp4"), "v");
    write_file(t / ("amp/" + amps + "1001.srt"), "s");
    ASSERT_EQ(0, tovls_add_root("Amp", (t / "amp").c_str()));
    // The flag pieces says whether the answer must come as a stream. That holds for the children
    // of a folder, even an empty one or a page past the end; the children of "0", metadata and
    // faults are made whole.
    struct row { std::string body; bool pieces; };
    const row rows[] = {
        {browse_body("0/Films", "BrowseDirectChildren"), true},
        {browse_body("0/Films", "BrowseDirectChildren", 1, 2), true},
        {browse_body("0/Music", "BrowseDirectChildren"), true},
        {browse_body("0/Amp", "BrowseDirectChildren"), true},
        {browse_body("0/Amp", "BrowseDirectChildren", 450, 0), true},
        {browse_body("0/Amp", "BrowseDirectChildren", 9999, 5), true},
        {browse_body("0", "BrowseDirectChildren"), false},
        {browse_body("0/Films", "BrowseMetadata"), false},
        {browse_body("0/Films/clip.mkv", "BrowseDirectChildren"), false},
        {browse_body("0/Nope", "BrowseDirectChildren"), false},
        {browse_body("0/one", "BrowseDirectChildren"), false},
    };
    for (const row& r : rows) {
        const control_result whole = control(UPNP_CDS, r.body);
        long long length = 0;
        // A budget of 0 does not refuse even the folder of 600 files.
        const control_result got = control_streamed(r.body, 0, &length);
        EXPECT_EQ(whole.rc, got.rc) << r.body;
        EXPECT_EQ(whole.body, got.body) << r.body;
        // The announced length must be known before the first piece and be right to the byte.
        EXPECT_EQ(r.pieces ? (long long)got.body.size() : -1, length) << r.body;
    }
    EXPECT_EQ(0, budget_held());
    sbuf b;
    sb_init(&b);
    const std::string body = browse_body("0/Amp", "BrowseDirectChildren");
    // This stream is opened and left unread so that its memory stays counted while a second Browse
    // is tried.
    upnp_streamed held = {0, nullptr, 0};
    ASSERT_EQ(0, upnp_control(&b, UPNP_CDS, nullptr, body.data(), body.size(), &CTX, &held));
    ASSERT_NE(nullptr, held.st);
    EXPECT_GT(budget_held(), 0);
    long long length = 0;
    // The budget is shared: what the open stream holds counts against the new request as well. A
    // limit one byte above that leaves the second Browse no room, so it must end in a fault before
    // any stream is handed out.
    const control_result past = control_streamed(body, budget_held() + 1, &length);
    EXPECT_EQ("501", fault_code(past));
    EXPECT_EQ(-1, length);
    upnp_stream_close(held.st);
    // The refused request has already given back its part, so closing the one open stream must
    // bring the count to zero.
    EXPECT_EQ(0, budget_held());
    sb_free(&b);
}

TEST_F(Tree, ActionsAndFaults) {
    // One request and its answer; code is the expected fault code, and is empty for the rows that
    // are no fault.
    struct row { upnp_service s; std::string body; const char* soapaction; int rc; const char* code; };
    const std::string SA = "urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID";
    // The codes part as follows: 401 when the action, its namespace and the header do not agree on
    // an action of this service; 402 when an argument is missing, repeated, empty where a number
    // is due, or out of range, with 4294967296 one past what 32 bits hold; 701 and 710 come from
    // the browse, and 706 is for a connection other than 0. The flag's spelling is compared with
    // case.
    const row rows[] = {
        { UPNP_CDS, action("Nope", ""), nullptr, UPNP_FAULT, "401" },
        { UPNP_CDS, action("GetProtocolInfo", ""), nullptr, UPNP_FAULT, "401" },         // the other service's
        { UPNP_CMS, action("Browse", "<ObjectID>0</ObjectID>", CMS_NS), nullptr, UPNP_FAULT, "401" },
        { UPNP_CDS, action("GetSystemUpdateID", "", CMS_NS), nullptr, UPNP_FAULT, "401" },  // wrong namespace
        { UPNP_CDS, action("GetSystemUpdateID", "", CDS_NS + "x"), nullptr, UPNP_FAULT, "401" },
        { UPNP_CDS, action("GetSystemUpdateID", ""), "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", UPNP_FAULT, "401" },
        { UPNP_CDS, action("GetSystemUpdateID", ""), "urn:schemas-upnp-org:service:ConnectionManager:1#GetSystemUpdateID", UPNP_FAULT, "401" },
        { UPNP_CDS, action("Browse", "<BrowseFlag>BrowseMetadata</BrowseFlag>"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, action("Browse", "<ObjectID>0</ObjectID>"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, browse_body("0", "browsemetadata"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, action("Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><StartingIndex>-1</StartingIndex>"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, action("Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><RequestedCount>4294967296</RequestedCount>"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, action("Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><RequestedCount></RequestedCount>"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, action("Browse", "<ObjectID>0</ObjectID><ObjectID>0</ObjectID>"), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, browse_body("0/Nope", "BrowseDirectChildren"), nullptr, UPNP_FAULT, "701" },
        { UPNP_CDS, browse_body("0/Films/../out", "BrowseDirectChildren"), nullptr, UPNP_FAULT, "701" },
        { UPNP_CDS, browse_body("0/Films/%2E%2E/out/secret.mp4", "BrowseMetadata"), nullptr, UPNP_FAULT, "701" },
        { UPNP_CDS, browse_body("0/Films/clip.mkv", "BrowseDirectChildren"), nullptr, UPNP_FAULT, "710" },
        { UPNP_CMS, action("GetCurrentConnectionInfo", "<ConnectionID>5</ConnectionID>", CMS_NS), nullptr, UPNP_FAULT, "706" },
        { UPNP_CMS, action("GetCurrentConnectionInfo", "", CMS_NS), nullptr, UPNP_FAULT, "402" },
        { UPNP_CDS, "not xml", nullptr, SOAP_BAD_XML, "" },
        { UPNP_CDS, "", nullptr, SOAP_BAD_XML, "" },
        { UPNP_CDS, action("GetSystemUpdateID", ""), nullptr, 0, "" },
        { UPNP_CDS, action("GetSystemUpdateID", ""), SA.c_str(), 0, "" } };
    for (const row& r : rows) {
        control_result c = control(r.s, r.body, r.soapaction);
        EXPECT_EQ(r.rc, c.rc) << r.body;
        if (r.rc == UPNP_FAULT) {
            EXPECT_EQ(r.code, fault_code(c)) << r.body;
        }
        if (r.rc == SOAP_BAD_XML) {
            // A body that cannot be read as an envelope gets no fault text: the result alone tells
            // the caller.
            EXPECT_EQ("", c.body);
        }
    }
    control_result id = control(UPNP_CDS, action("GetSystemUpdateID", ""));
    EXPECT_EQ("7", element(id.body, "Id"));
    EXPECT_NE(std::string::npos, id.body.find("<u:GetSystemUpdateIDResponse xmlns:u=\"" + CDS_NS + "\"><Id>7</Id></u:GetSystemUpdateIDResponse>"));
    EXPECT_NE(std::string::npos, control(UPNP_CDS, action("GetSearchCapabilities", "")).body.find("<SearchCaps>dc:title,dc:creator,upnp:class,upnp:artist,upnp:album,upnp:genre</SearchCaps>"));
    EXPECT_NE(std::string::npos, control(UPNP_CDS, action("GetSortCapabilities", "")).body.find("<SortCaps>dc:title,dc:date,upnp:class,upnp:originalTrackNumber</SortCaps>"));
    control_result pi = control(UPNP_CMS, action("GetProtocolInfo", "", CMS_NS));
    ASSERT_EQ(0, pi.rc);
    const std::string src = element(pi.body, "Source");
    // The flags behind each type must be the same as those in a listing's res, so a client sees
    // one description of a format in both places.
    for (const char* m : { "video/mp4", "video/x-matroska", "audio/mpeg", "audio/flac" })
        EXPECT_NE(std::string::npos, src.find(std::string("http-get:*:") + m + FLAGS)) << m;
    for (const char* m : { "image/jpeg", "image/png" })
        EXPECT_NE(std::string::npos, src.find(std::string("http-get:*:") + m + IMAGE_FLAGS)) << m;
    // Subtitles are offered beside a video but are no format of their own here, and an empty entry
    // between two commas would be a fault in the list's making.
    EXPECT_EQ(std::string::npos, src.find("text/")) << src;
    EXPECT_EQ(std::string::npos, src.find(",,"));
    EXPECT_EQ("", element(pi.body, "Sink"));
    EXPECT_EQ("0", element(control(UPNP_CMS, action("GetCurrentConnectionIDs", "", CMS_NS)).body, "ConnectionIDs"));
    control_result ci = control(UPNP_CMS, action("GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>", CMS_NS));
    EXPECT_EQ(0, ci.rc);
    EXPECT_EQ("Output", element(ci.body, "Direction"));
    EXPECT_EQ("OK", element(ci.body, "Status"));
    EXPECT_EQ("-1", element(ci.body, "RcsID"));
}

// The registrar says yes to every device that names itself, and answers a registration with
// this device's UDN; its faults are the other services' faults. Samsung's feature list names
// the root of roots for each kind, as the text of its one argument.
TEST_F(Tree, RegistrarAndFeatureList) {
    const std::string MRR_NS = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
    const char* UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string SA = MRR_NS + "#IsAuthorized";
    // The field want holds the fault code when rc is UPNP_FAULT, and otherwise the text of the
    // answer's one argument.
    struct row { std::string body; const char* soapaction; int rc; const char* want; };
    // An empty DeviceID counts as given and is answered with 1, while a request without the
    // element is fault 402. RegisterDevice does not need its message: it is answered the same with
    // and without it.
    const row rows[] = {
        { action("IsAuthorized", "<DeviceID></DeviceID>", MRR_NS), nullptr, 0, "1" },
        { action("IsAuthorized", "<DeviceID>uuid:x</DeviceID>", MRR_NS), SA.c_str(), 0, "1" },
        { action("IsValidated", "<DeviceID>x</DeviceID>", MRR_NS), nullptr, 0, "1" },
        { action("RegisterDevice", "<RegistrationReqMsg>AAEC</RegistrationReqMsg>", MRR_NS), nullptr, 0,
          "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" },
        { action("RegisterDevice", "", MRR_NS), nullptr, 0, "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" },
        { action("IsAuthorized", "", MRR_NS), nullptr, UPNP_FAULT, "402" },
        { action("IsValidated", "<Other>x</Other>", MRR_NS), nullptr, UPNP_FAULT, "402" },
        { action("IsAuthorized", "<DeviceID/><DeviceID/>", MRR_NS), nullptr, UPNP_FAULT, "402" },
        { action("Browse", "<ObjectID>0</ObjectID>", MRR_NS), nullptr, UPNP_FAULT, "401" },
        { action("IsAuthorized", "<DeviceID/>", CDS_NS), nullptr, UPNP_FAULT, "401" },
        { action("IsAuthorized", "<DeviceID/>", MRR_NS), "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1#IsValidated",
          UPNP_FAULT, "401" },
        { "not xml", nullptr, SOAP_BAD_XML, "" } };
    for (const row& r : rows) {
        sbuf b;
        sb_init(&b);
        control_result c;
        // The registrar has an entry of its own that takes the UUID without its "uuid:" prefix;
        // the answer must have the prefix added.
        c.rc = upnp_registrar_control(&b, r.soapaction, r.body.data(), r.body.size(), UUID);
        EXPECT_EQ(0, b.failed);
        c.body = take(&b);
        EXPECT_EQ(r.rc, c.rc) << r.body;
        if (r.rc == UPNP_FAULT) {
            EXPECT_EQ(r.want, fault_code(c)) << r.body;
        } else if (r.rc == 0) {
            // The registration's answer names its argument differently from the two questions, so
            // the element to read is chosen by what was asked.
            const bool reg = r.body.find("RegisterDevice") != std::string::npos;
            EXPECT_EQ(r.want, element(c.body, reg ? "RegistrationRespMsg" : "Result")) << c.body;
            EXPECT_NE(std::string::npos, c.body.find("Response xmlns:u=\"" + MRR_NS + "\">")) << c.body;
        } else {
            EXPECT_EQ("", c.body);
        }
    }
    control_result f = control(UPNP_CDS, action("X_GetFeatureList", ""));
    ASSERT_EQ(0, f.rc);
    // The list is an XML document carried as escaped text, like Result in a Browse, and element
    // takes the one layer off.
    const std::string list = element(f.body, "FeatureList");
    EXPECT_EQ(0u, list.find("<Features xmlns=\"urn:schemas-upnp-org:av:avs\""));
    EXPECT_NE(std::string::npos, list.find("<Feature name=\"samsung.com_BASICVIEW\" version=\"1\">"
                                           "<container id=\"0\" type=\"object.item.audioItem\"/>"
                                           "<container id=\"0\" type=\"object.item.videoItem\"/>"
                                           "<container id=\"0\" type=\"object.item.imageItem\"/>"
                                           "</Feature></Features>")) << list;
    // The action belongs to the content service, so asking the connection service for it is an
    // unknown action.
    EXPECT_EQ("401", fault_code(control(UPNP_CMS, action("X_GetFeatureList", "", CMS_NS))));
}

// Memory refused at each allocation in turn: the answer is whole and the same, or its builder
// says it cannot be sent; nothing is held either way (the leak checkers look).
TEST_F(Tree, MemoryRefusedAnywhereLeavesNothingHeld) {
    const std::string body = browse_body("0/Films", "BrowseDirectChildren");
    // The reference answer, made before any allocation is refused.
    const control_result whole = control(UPNP_CDS, body);
    ASSERT_EQ(0, whole.rc);
    bool completed = false;
    int failed = 0;
    // Each round moves the refusal one allocation further on. The first round that meets no
    // refusal has passed the last allocation, so the loop ends there; 5000 is a bound in case that
    // never comes.
    for (int k = 0; k < 5000 && !completed; ++k) {
        sbuf b;
        sb_init(&b);
        fail_alloc_after(k);
        int rc = upnp_control(&b, UPNP_CDS, nullptr, body.data(), body.size(), &CTX);
        // Tells whether this round met a refusal at all, and is read while the refusals are still
        // on. They are switched off before the result is looked at.
        const int refused = alloc_failures();
        fail_alloc_after(-1);
        const std::string got = take(&b);
        if (refused == 0) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(whole.body, got);
            completed = true;
        } else if (b.failed || rc != 0) {
            ++failed;
        } else {
            // The names were cut short: a smaller page, still whole.
            EXPECT_EQ(got.size() - RESPONSE_END.size(), got.rfind(RESPONSE_END)) << k;
        }
    }
    EXPECT_TRUE(completed);
    // Without this the test would also pass if the refusals never reached the code under test.
    EXPECT_GT(failed, 0);
}

// The same with the Browse in pieces: refused at each allocation in turn it is a failed answer,
// or pieces that stop short of their length, or the whole answer; nothing stays counted.
TEST_F(Tree, BrowseInPiecesUnderRefusedAllocations) {
    const std::string body = browse_body("0/Films", "BrowseDirectChildren");
    const control_result whole = control(UPNP_CDS, body);
    bool completed = false;
    int failed = 0;
    for (int k = 0; k < 5000 && !completed; ++k) {
        sbuf b;
        sb_init(&b);
        // The stream begins as null, so after the call a null pointer means that no stream was
        // made.
        upnp_streamed st = {0, nullptr, 0};
        fail_alloc_after(k);
        int rc = upnp_control(&b, UPNP_CDS, nullptr, body.data(), body.size(), &CTX, &st);
        std::string got;
        char buf[3000];
        // The pieces are read with the refusal still set, because reading may need memory too and
        // the refusal may fall there.
        if (st.st)
            for (size_t n; (n = upnp_stream_read(st.st, buf, sizeof buf)) > 0;) got.append(buf, n);
        const int refused = alloc_failures();
        fail_alloc_after(-1);
        // Called in every round, also with null when no stream was made, and before the budget is
        // looked at, since an open stream's memory is still counted.
        upnp_stream_close(st.st);
        EXPECT_EQ(0, budget_held()) << k;
        if (!st.st) {
            EXPECT_TRUE(b.failed || rc != 0 || got.empty()) << k;
            // Counts the rounds that ended as a failed answer, by the builder's flag or by the
            // result; a stream that stops short is not counted here.
            failed += b.failed || rc != 0;
        } else {
            // By the time a piece is missing the length has been announced, so a stream under
            // refused memory may stop early but must not give more than it promised.
            EXPECT_LE((long long)got.size(), st.length) << k;
            completed = refused == 0;
            if (completed) {
                EXPECT_EQ(whole.body, got);
            }
        }
        sb_free(&b);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failed, 0);
}

// A name that is no UTF-8 cannot go into XML as it is: its title shows U+FFFD there, while its
// ID and its address keep every byte, so it is still reached. A name no path may hold (a
// control byte, a backslash) is left out: it could never be resolved again.
TEST_F(Tree, NamesXmlCannotCarryStayReachable) {
    make_dir(t / "odd");
    // A single byte that is not UTF-8 by itself. The content has 6 bytes, which the size shows
    // further down.
    write_file(t / "odd/caf\xe9.mp3", "latin1");
    write_file(t / "odd/a\x01" "b.mp4", "ctl");
    write_file(t / "odd/a\\b.mp4", "backslash");
    ASSERT_EQ(0, tovls_add_root("odd", (t / "odd").c_str()));
    browse_result r = browse("0/odd", 1);
    ASSERT_EQ(0, r.rc);
    // Three files were made; the total must leave out the two that could not be reached, or a
    // client would page for objects it never gets.
    ASSERT_EQ(1u, r.objects.size());
    EXPECT_EQ(1, r.total);
    // One bad byte gives one replacement character. The title can no longer be turned back into
    // the name, which is why the ID and the address are made from the raw bytes as %E9.
    EXPECT_EQ("caf\xef\xbf\xbd", r.objects[0].title);
    EXPECT_EQ("0/odd/caf%E9.mp3", r.objects[0].id);
    EXPECT_EQ(std::string(BASE) + "/odd/caf%E9.mp3", r.objects[0].url);
    EXPECT_EQ("6", r.objects[0].size);
    // The ID from the listing is used as it came, which shows that %E9 is decoded back to the byte
    // on disk.
    browse_result m = browse(r.objects[0].id, 0);
    ASSERT_EQ(0, m.rc);
    EXPECT_EQ(r.objects[0].xml, m.objects[0].xml);
    // Escapes for a control byte and for a backslash are refused although files with those names
    // exist, which agrees with their being left out of the listing.
    EXPECT_EQ(701, browse("0/odd/a%01b.mp4", 0).rc);
    EXPECT_EQ(701, browse("0/odd/a%5Cb.mp4", 0).rc);
}

// A video's subtitle of the same stem is named when asked for with "1": the .srt before the
// .vtt, as a Browse offers them; nothing for a video without one, another kind of file, a file
// root, or any other value.
TEST_F(Tree, CaptionLineNamesAVideosSubtitle) {
    // A whole header line with its line end, ready to be put among the response headers. The
    // address is percent-encoded as in a Browse.
    const std::string srt = std::string("CaptionInfo.sec: ") + BASE + "/Films/Movie%20One.srt\r\n";
    // Gives deep.mp4 a .vtt and no .srt, so the second choice is tested as well.
    write_file(t / "films/sub dir/deep.vtt", "WEBVTT\n");
    const std::string vtt = std::string("CaptionInfo.sec: ") + BASE + "/Films/sub%20dir/deep.vtt\r\n";
    // The root's name and the path below it come separately and unescaped; rel is empty for a root
    // that is itself a file. A null ask stands for a request without the header.
    struct row { const char* root; const char* rel; const char* ask; std::string want; };
    const row rows[] = {
        { "Films", "Movie One.mp4", "1", srt }, { "Films", "Movie One.mp4", " 1 ", srt },
        { "Films", "sub dir/deep.mp4", "1", vtt },
        { "Films", "Movie One.mp4", "0", "" }, { "Films", "Movie One.mp4", "", "" },
        { "Films", "Movie One.mp4", nullptr, "" }, { "Films", "Movie One.mp4", "11", "" },
        { "Films", "clip.mkv", "1", "" },  // no subtitle beside it
        { "Films", "notes.txt", "1", "" }, { "Films", "Movie One.srt", "1", "" },
        { "one", "", "1", "" } };
    for (const row& r : rows) {
        sbuf b;
        sb_init(&b);
        // Having nothing to say is a success with an empty builder, so the caller can append the
        // result without looking at the reason.
        EXPECT_EQ(0, upnp_caption_line(&b, BASE, r.root, r.rel, r.ask));
        EXPECT_EQ(r.want, take(&b)) << r.rel << " " << (r.ask ? r.ask : "-");
    }
}

// Memory refused at each allocation in turn: the registration's answer and the caption line
// are whole and the same, or their builder says they cannot be sent (never a line cut short,
// nor another subtitle named because the first could not be looked for); nothing is held
// either way.
TEST_F(Tree, RegistrarAndCaptionUnderRefusedAllocations) {
    const std::string body = action("RegisterDevice", "", "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1");
    const char* UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // The two makers are run through the same loop. They take body and UUID by reference, so both
    // must outlive the vector of functions, as they do here.
    const std::function<int(sbuf*)> makers[] = {
        [&](sbuf* b) { return upnp_registrar_control(b, nullptr, body.data(), body.size(), UUID); },
        [&](sbuf* b) { return upnp_caption_line(b, BASE, "Films", "Movie One.mp4", "1"); } };
    for (const auto& make : makers) {
        sbuf w;
        sb_init(&w);
        ASSERT_EQ(0, make(&w));
        const std::string whole = take(&w);
        // An empty reference would make the comparison below prove nothing.
        ASSERT_NE("", whole);
        bool completed = false;
        int failed = 0;
        for (int k = 0; k < 1000 && !completed; ++k) {
            sbuf b;
            sb_init(&b);
            fail_alloc_after(k);
            const int rc = make(&b);
            const int refused = alloc_failures();
            fail_alloc_after(-1);
            // Taken before the builder is freed, so the check does not depend on what freeing
            // leaves in the flag.
            const bool marked = b.failed != 0;
            const std::string got = take(&b);
            completed = refused == 0;
            if (marked) {
                ++failed;
            } else {  // a refusal it could do without
                // If the builder is not marked, the answer must be complete, even though an
                // allocation was refused on the way: the code may manage without that memory, but
                // may not quietly give less.
                EXPECT_EQ(0, rc) << k;
                EXPECT_EQ(whole, got) << k;
            }
        }
        EXPECT_TRUE(completed);
        // Shows that at least one refusal reached the builder, so the marked branch has really
        // been taken.
        EXPECT_GT(failed, 0);
    }
}

TEST(UpnpStream, DlnaLinesOnlyWhenAsked) {
    // The expected line repeats the flags of a listing's protocolInfo without the leading colon,
    // so the header and the Browse cannot drift apart unseen.
    const std::string F = std::string("contentFeatures.dlna.org: ") + (FLAGS + 1) + "\r\n";
    const std::string P = std::string("contentFeatures.dlna.org: ") + (IMAGE_FLAGS + 1) + "\r\n";
    // The file's name, the two request headers, and the lines that must be added. A null header is
    // one that was not sent.
    struct row { const char* name; const char* get; const char* mode; std::string want; };
    // Extensions and modes are read without regard to case and blanks around a value are dropped,
    // but the value must match as a whole: "11" and "Stream" give nothing. The mode is answered in
    // its fixed spelling, "BACKGROUND " as "Background", so no text of the request is copied into
    // the response; a value with a line end in it matches nothing and adds no line.
    const row rows[] = {
        { "a.mp4", nullptr, nullptr, "" },  // a request without either: nothing changes
        { "a.mp4", "1", nullptr, F },
        { "a.MP3", " 1 ", nullptr, F },
        { "a.jpg", "1", "Interactive", P + "transferMode.dlna.org: Interactive\r\n" },
        { "a.flac", "1", nullptr, F }, { "a.PNG", "1", nullptr, P },
        { "a.mkv", "1", "streaming", F + "transferMode.dlna.org: Streaming\r\n" },
        { "a.mkv", nullptr, "BACKGROUND ", "transferMode.dlna.org: Background\r\n" },
        { "a.mkv", "0", nullptr, "" }, { "a.mkv", "11", nullptr, "" }, { "a.mkv", "", nullptr, "" },
        { "a.txt", "1", nullptr, "" },  // no media type, no features
        { "a.txt", "1", "Streaming", "transferMode.dlna.org: Streaming\r\n" },
        { "a.mkv", nullptr, "Stream", "" }, { "a.mkv", nullptr, "Streaming\r\nX: y", "" },
        { "a.mkv", nullptr, "", "" } };
    for (const row& r : rows) {
        sbuf b;
        sb_init(&b);
        // A header with a value that is not known is not an error: the call still returns 0 and
        // simply adds nothing for it.
        EXPECT_EQ(0, upnp_stream_lines(&b, r.name, r.get, r.mode));
        EXPECT_EQ(r.want, take(&b)) << r.name << " " << (r.get ? r.get : "-") << " "
                                    << (r.mode ? r.mode : "-");
    }
}
