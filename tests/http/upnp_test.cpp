// upnp_test: the media server over real sockets on 127.0.0.1 (and ::1): its addresses only
// while upnp is 1, everything else as before; the descriptions and icons; control requests
// and their faults; the bodies the connection reads, refuses and keeps apart from the next
// request; the DLNA lines of file answers.
#include "http_util.h"
#include "load_util.h"
#include "upnp.h"
#include "upnp_doc.h"
#include <chrono>
#include <thread>

namespace {

// upnp 1 (and a server name) for one test, restored however it ends.
struct upnp_on {
    upnp_on() {
        tovls_config("upnp", "1");
        tovls_config("server_name", "Front & <Room> \"TV\"");
    }
    ~upnp_on() {
        tovls_config("upnp", "0");
        tovls_config("server_name", nullptr);
    }
    upnp_on(const upnp_on&) = delete;
    upnp_on& operator=(const upnp_on&) = delete;
};

const char CDS[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char CMS[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
const char MRR[] = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

// A control envelope of action of service with its arguments, as clients write it.
std::string envelope(const std::string& service, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& args) {
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                    action + " xmlns:u=\"" + service + "\">";
    for (const auto& a : args) x += "<" + a.first + ">" + a.second + "</" + a.first + ">";
    return x + "</u:" + action + "></s:Body></s:Envelope>\n";
}

std::string browse_body(const std::string& id, const std::string& flag, int start = 0,
                        int count = 0) {
    return envelope(CDS, "Browse", {{"ObjectID", id}, {"BrowseFlag", flag}, {"Filter", "*"},
                                    {"StartingIndex", std::to_string(start)},
                                    {"RequestedCount", std::to_string(count)},
                                    {"SortCriteria", ""}});
}

// A POST of body to path with the SOAPACTION of service and action (none when action is "").
std::string post(const std::string& path, const std::string& body, const std::string& service,
                 const std::string& action) {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!action.empty()) r += "SOAPACTION: \"" + service + "#" + action + "\"\r\n";
    return r + "\r\n" + body;
}

// The text between <tag> and </tag>, first found; "(none)" without it.
std::string element(const std::string& x, const std::string& tag) {
    size_t a = x.find("<" + tag + ">");
    size_t b = x.find("</" + tag + ">");
    if (a == std::string::npos || b == std::string::npos || b < a) return "(none)";
    a += tag.size() + 2;
    return x.substr(a, b - a);
}

// One request on a fresh connection, its answer's date taken out, up to the close or the
// time-out.
std::string raw_undated(int port, const std::string& request) {
    bool closed = false;
    return undate(exchange_to_close(port, request, &closed));
}

}  // namespace

// With upnp 0 the media server's addresses are no one's: each answers as a root that does not
// exist answers, byte for byte, a POST to them as a POST anywhere, and a root named "upnp"
// keeps all of its files. With upnp 1 only the exact addresses are taken; that root's other
// files stay reachable.
TEST(MediaServerHttp, AddressesOnlyWhileOnAndOnlyTheirOwn) {
    TempDir d;
    write_file(d / "device.xml", "a file of the root");
    write_file(d / "other.txt", "another");
    running_server srv;
    const std::string close_1_0 = " HTTP/1.0\r\n\r\n";
    const char* const PATHS[] = {"/upnp/device.xml", "/upnp/cds.xml", "/upnp/cms.xml",
                                 "/upnp/icon-48.png", "/upnp/icon-120.png",
                                 "/upnp/control/cds", "/upnp/control/cms",
                                 "/upnp/registrar.xml", "/upnp/control/registrar"};
    const std::string missing = raw_undated(srv.port, "GET /nosuch/x" + close_1_0);
    const std::string post_else = raw_undated(srv.port, "POST /nosuch/x" + close_1_0);
    ASSERT_NE(std::string::npos, missing.find(" 404 Not Found\r\n"));
    ASSERT_NE(std::string::npos, post_else.find(" 405 Method Not Allowed\r\n"));
    const std::string body = browse_body("0", "BrowseDirectChildren");
    for (const char* p : PATHS) {
        EXPECT_EQ(missing, raw_undated(srv.port, std::string("GET ") + p + close_1_0)) << p;
        EXPECT_EQ(post_else, raw_undated(srv.port, std::string("POST ") + p + close_1_0)) << p;
        // A body is never read while the media server is off: the answer closes.
        EXPECT_EQ(post_else, raw_undated(srv.port, post(p, body, CDS, "Browse"))) << p;
    }
    ASSERT_EQ(0, tovls_add_root("upnp", d.path.c_str()));
    EXPECT_EQ("a file of the root", http_get(srv.port, "/upnp/device.xml").body);
    {
        upnp_on on;
        http_resp r = http_get(srv.port, "/upnp/device.xml");
        EXPECT_EQ("text/xml; charset=\"utf-8\"", r.header("Content-Type"));
        EXPECT_EQ("Front &amp; &lt;Room&gt; &quot;TV&quot;", element(r.body, "friendlyName"));
        EXPECT_EQ("another", http_get(srv.port, "/upnp/other.txt").body);
        EXPECT_EQ(404, http_get(srv.port, "/upnp/control/nothing").status);
    }
    EXPECT_EQ("a file of the root", http_get(srv.port, "/upnp/device.xml").body);
}

// The description names the address it was asked at, IPv4 or IPv6 in brackets; the service
// descriptions and icons are the module's bytes; HEAD announces each without a body; control
// addresses take POST alone.
TEST(MediaServerHttp, DescriptionsAndIconsAtTheAddressAsked) {
    upnp_on on;
    tovls_config("bind_ip", "127.0.0.1,::1");
    tovls_config("port", "0");
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    const int port = tovls_port();
    const std::string p = std::to_string(port);
    http_resp v4 = http_get(port, "/upnp/device.xml");
    EXPECT_EQ(200, v4.status);
    EXPECT_EQ("http://127.0.0.1:" + p + "/", element(v4.body, "URLBase"));
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaServer:1", element(v4.body, "deviceType"));
    char name[SERVER_NAME_BYTES], uuid[UUID_TEXT_BYTES];
    cfg_device_identity(name, uuid);
    EXPECT_EQ(std::string("uuid:") + uuid, element(v4.body, "UDN"));
    http_resp v6 = http_get_at("::1", port, "/upnp/device.xml");
    if (v6.status == 0) {
        printf("no ::1 here: the IPv6 description is not checked\n");
    } else {
        EXPECT_EQ("http://[::1]:" + p + "/", element(v6.body, "URLBase"));
    }
    size_t n = 0;
    struct doc { const char* path; std::string bytes; const char* type; };
    const unsigned char* small = upnp_icon(UPNP_ICON_SMALL_PX, &n);
    const std::string small_png(reinterpret_cast<const char*>(small), n);
    const unsigned char* large = upnp_icon(UPNP_ICON_LARGE_PX, &n);
    const std::string large_png(reinterpret_cast<const char*>(large), n);
    const char* cds = upnp_cds_xml(&n);
    const std::string cds_xml(cds, n);
    const char* cms = upnp_cms_xml(&n);
    const std::string cms_xml(cms, n);
    const char* mrr = upnp_registrar_xml(&n);
    const std::string mrr_xml(mrr, n);
    const doc docs[] = {{"/upnp/cds.xml", cds_xml, "text/xml; charset=\"utf-8\""},
                        {"/upnp/cms.xml", cms_xml, "text/xml; charset=\"utf-8\""},
                        {"/upnp/registrar.xml", mrr_xml, "text/xml; charset=\"utf-8\""},
                        {"/upnp/icon-48.png", small_png, "image/png"},
                        {"/upnp/icon-120.png", large_png, "image/png"}};
    int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    for (const doc& x : docs) {
        for (bool head : {false, true}) {
            http_resp r;
            ASSERT_TRUE(send_str(fd, std::string(head ? "HEAD " : "GET ") + x.path +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            ASSERT_TRUE(recv_response(fd, &r, head)) << x.path;
            EXPECT_EQ(200, r.status) << x.path;
            EXPECT_EQ(x.type, r.header("Content-Type")) << x.path;
            EXPECT_EQ(std::to_string(x.bytes.size()), r.header("Content-Length")) << x.path;
            EXPECT_EQ(head ? "" : x.bytes, r.body) << x.path;
        }
    }
    const char* const NOT_POST[] = {"GET", "HEAD", "DELETE"};
    for (const char* m : NOT_POST) {
        http_resp r;
        ASSERT_TRUE(send_str(fd, std::string(m) + " /upnp/control/cds HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(recv_response(fd, &r, strcmp(m, "HEAD") == 0)) << m;
        EXPECT_EQ(405, r.status) << m;
        EXPECT_EQ("POST", r.header("Allow")) << m;
    }
    http_resp r;  // the descriptions take GET and HEAD only, as every other address
    ASSERT_TRUE(send_str(fd, "POST /upnp/device.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ(405, r.status);
    EXPECT_EQ("GET, HEAD", r.header("Allow"));
    close(fd);
    tovls_stop();
    tovls_config("bind_ip", nullptr);
}

// Every action answers through the connection, and every wrong call gets its UPnP fault with
// HTTP 500: an action the service has not, one named otherwise by SOAPACTION, missing or
// malformed arguments, an object that does not exist, IDs that try to leave a root by dots,
// encoded slashes or a link; a body that is no envelope is 400.
TEST(MediaServerHttp, ActionsAndFaults) {
    upnp_on on;
    TempDir d;
    make_dir(d / "in");
    write_file(d / "in/clip.mp4", "12345");
    write_file(d / "secret.mp4", "outside");
    make_link(d / "secret.mp4", d / "in/link.mp4");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("M", (d / "in").c_str()));
    struct control_case {
        const char* label;
        const char* path;
        std::string body;
        std::string service, action;  // of the SOAPACTION header; action "" for none
        int status;
        std::string want;  // in the body: an answer element, or the fault's errorCode
    };
    const std::string md = "BrowseMetadata";
    const std::string fault = "<errorCode>";
    const control_case cases[] = {
        {"browse", "/upnp/control/cds", browse_body("0/M", "BrowseDirectChildren"), CDS, "Browse",
         200, "<NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"},
        {"no soapaction", "/upnp/control/cds", browse_body("0/M/clip.mp4", md), CDS, "", 200,
         "<NumberReturned>1</NumberReturned>"},
        {"search caps", "/upnp/control/cds", envelope(CDS, "GetSearchCapabilities", {}), CDS,
         "GetSearchCapabilities", 200, "<SearchCaps>dc:title,dc:creator,upnp:class,upnp:artist,"
         "upnp:album,upnp:genre</SearchCaps>"},
        {"sort caps", "/upnp/control/cds", envelope(CDS, "GetSortCapabilities", {}), CDS,
         "GetSortCapabilities", 200, "<SortCaps>dc:title,dc:date,upnp:class,"
         "upnp:originalTrackNumber</SortCaps>"},
        {"update id", "/upnp/control/cds", envelope(CDS, "GetSystemUpdateID", {}), CDS,
         "GetSystemUpdateID", 200, "<Id>" + std::to_string(roots_update_id()) + "</Id>"},
        {"protocol info", "/upnp/control/cms", envelope(CMS, "GetProtocolInfo", {}), CMS,
         "GetProtocolInfo", 200, "http-get:*:video/mp4:DLNA.ORG_OP=01"},
        {"connection ids", "/upnp/control/cms", envelope(CMS, "GetCurrentConnectionIDs", {}), CMS,
         "GetCurrentConnectionIDs", 200, "<ConnectionIDs>0</ConnectionIDs>"},
        {"connection info", "/upnp/control/cms",
         envelope(CMS, "GetCurrentConnectionInfo", {{"ConnectionID", "0"}}), CMS,
         "GetCurrentConnectionInfo", 200, "<Status>OK</Status>"},
        {"feature list", "/upnp/control/cds", envelope(CDS, "X_GetFeatureList", {}), CDS,
         "X_GetFeatureList", 200, "samsung.com_BASICVIEW"},
        {"authorized", "/upnp/control/registrar", envelope(MRR, "IsAuthorized", {{"DeviceID", ""}}),
         MRR, "IsAuthorized", 200, "<Result>1</Result>"},
        {"validated", "/upnp/control/registrar", envelope(MRR, "IsValidated", {{"DeviceID", "x"}}),
         MRR, "IsValidated", 200, "<Result>1</Result>"},
        {"registered", "/upnp/control/registrar",
         envelope(MRR, "RegisterDevice", {{"RegistrationReqMsg", "AAEC"}}), MRR, "RegisterDevice",
         200, "<RegistrationRespMsg>uuid:"},
        {"registrar action at cds", "/upnp/control/cds",
         envelope(MRR, "IsAuthorized", {{"DeviceID", ""}}), MRR, "IsAuthorized", 500, fault + "401<"},
        {"no device", "/upnp/control/registrar", envelope(MRR, "IsValidated", {}), MRR,
         "IsValidated", 500, fault + "402<"},
        {"bad action", "/upnp/control/cds", envelope(CDS, "Frobnicate", {}), CDS, "Frobnicate",
         500, fault + "401<"},
        {"cds action at cms", "/upnp/control/cms", browse_body("0", md), CDS, "Browse", 500,
         fault + "401<"},
        {"soapaction names another", "/upnp/control/cds", browse_body("0", md), CDS,
         "GetSortCapabilities", 500, fault + "401<"},
        {"missing flag", "/upnp/control/cds", envelope(CDS, "Browse", {{"ObjectID", "0"}}), CDS,
         "Browse", 500, fault + "402<"},
        {"bad index", "/upnp/control/cds",
         envelope(CDS, "Browse", {{"ObjectID", "0"}, {"BrowseFlag", md}, {"StartingIndex", "-1"}}),
         CDS, "Browse", 500, fault + "402<"},
        {"no such object", "/upnp/control/cds", browse_body("0/M/nothing.mp4", md), CDS, "Browse",
         500, fault + "701<"},
        {"no such root", "/upnp/control/cds", browse_body("0/Nope", md), CDS, "Browse", 500,
         fault + "701<"},
        {"bad id form", "/upnp/control/cds", browse_body("1/M", md), CDS, "Browse", 500,
         fault + "701<"},
        {"dots", "/upnp/control/cds", browse_body("0/M/../secret.mp4", md), CDS, "Browse", 500,
         fault + "701<"},
        {"encoded dots", "/upnp/control/cds", browse_body("0/M/%2e%2e/secret.mp4", md), CDS,
         "Browse", 500, fault + "701<"},
        {"encoded slash", "/upnp/control/cds", browse_body("0/M/..%2Fsecret.mp4", md), CDS,
         "Browse", 500, fault + "701<"},
        {"link out", "/upnp/control/cds", browse_body("0/M/link.mp4", md), CDS, "Browse", 500,
         fault + "701<"},
        {"children of an item", "/upnp/control/cds",
         browse_body("0/M/clip.mp4", "BrowseDirectChildren"), CDS, "Browse", 500, fault + "710<"},
        {"no envelope", "/upnp/control/cds", "<html>hello</html>", CDS, "Browse", 400,
         "bad request"},
        {"no registrar envelope", "/upnp/control/registrar", "<html>hello</html>", MRR,
         "IsAuthorized", 400, "bad request"},
    };
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    for (const control_case& c : cases) {
        http_resp r;
        ASSERT_TRUE(send_str(fd, post(c.path, c.body, c.service, c.action))) << c.label;
        ASSERT_TRUE(recv_response(fd, &r)) << c.label;
        EXPECT_EQ(c.status, r.status) << c.label << "\n" << r.body;
        EXPECT_NE(std::string::npos, r.body.find(c.want)) << c.label << "\n" << r.body;
        EXPECT_EQ(std::string::npos, r.body.find("outside")) << c.label;
        EXPECT_EQ("keep-alive", r.header("Connection")) << c.label;
        if (c.status != 400) {
            EXPECT_EQ("text/xml; charset=\"utf-8\"", r.header("Content-Type")) << c.label;
            EXPECT_NE(std::string::npos, r.head.find("\r\nEXT:\r\n")) << c.label;
        }
    }
    close(fd);
    // The item's res names the address asked at; its URL serves the file.
    http_resp r = http_raw(srv.port, post("/upnp/control/cds", browse_body("0/M/clip.mp4", md),
                                          CDS, "Browse"));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/M/clip.mp4";
    EXPECT_NE(std::string::npos, r.body.find("&gt;" + url + "&lt;/res&gt;")) << r.body;
}

// Control bodies are framed by their length alone: 411 without one (the connection stays, no
// body having been announced) or chunked, 413 past 16 KiB, 400 for a length that is no number,
// each of the last three closing the connection unread; a POST anywhere else is 405 as ever.
// A folder that is there but cannot be read for lack of descriptors is fault 501 Action Failed,
// which a TV tries again, never 701, which tells it the folder does not exist.
TEST(MediaServerHttp, ABrowseShortOfDescriptorsFailsTheActionNotTheObject) {
    upnp_on on;
    TempDir d;
    make_dir(d / "in");
    make_dir(d / "in/sub");
    write_file(d / "in/sub/clip.mp4", "12345");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("M", (d / "in").c_str()));
    const std::string req = post("/upnp/control/cds", browse_body("0/M/sub", "BrowseDirectChildren"),
                                 CDS, "Browse");
    int failed = 0;
    for (int free = 0; free <= 4; ++free) {
        load_client c;
        ASSERT_TRUE(c.ensure(srv.port, 3000));
        // The loop has taken the connection before the limit falls: it has answered on it.
        ASSERT_TRUE(send_str(c.fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        http_resp pong;
        ASSERT_TRUE(c.read(&pong, false));
        http_resp r;
        {
            descriptors_left few(free);
            ASSERT_TRUE(send_str(c.fd, req));
            ASSERT_TRUE(c.read(&r, false)) << free;
        }
        const std::string what = std::to_string(free) + " descriptors left";
        EXPECT_EQ(std::string::npos, r.body.find("<errorCode>701<")) << what;
        if (r.status == 200) {
            EXPECT_NE(std::string::npos, r.body.find("clip.mp4")) << what;
            continue;
        }
        EXPECT_EQ(500, r.status) << what;
        EXPECT_NE(std::string::npos, r.body.find("<errorCode>501<")) << what;
        ++failed;
    }
    EXPECT_GT(failed, 0);  // the limit did bite
}

// A Search of a tree far larger than one slice of a loop's turn is answered once its walk is
// done, with the exact total, while a Browse sent on another connection meanwhile is answered
// too; the next page comes from the results kept; a malformed criteria is fault 708.
TEST(MediaServerHttp, ASearchInSlicesAndItsPages) {
    upnp_on on;
    TempDir d;
    make_dir(d / "in");
    for (int k = 0; k < 8; ++k) {
        const std::string dir = "in/d" + std::to_string(k);
        make_dir(d / dir);
        for (int f = 0; f < 400; ++f) write_file(d / (dir + "/Track " + std::to_string(f) + ".mp3"), "");
    }
    write_file(d / "in/clip.mp4", "12345");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("M", (d / "in").c_str()));
    auto search_body = [](const std::string& criteria, int start, int count) {
        return envelope(CDS, "Search", {{"ContainerID", "0/M"}, {"SearchCriteria", criteria},
                                        {"Filter", "*"}, {"StartingIndex", std::to_string(start)},
                                        {"RequestedCount", std::to_string(count)},
                                        {"SortCriteria", ""}});
    };
    const std::string crit = "dc:title contains &quot;Track 3&quot; and upnp:class derivedfrom "
                             "&quot;object.item.audioItem&quot;";
    int fd = tcp_connect(srv.port);
    int other = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_str(fd, post("/upnp/control/cds", search_body(crit, 0, 5), CDS, "Search")));
    ASSERT_TRUE(send_str(other, post("/upnp/control/cds", browse_body("0/M", "BrowseDirectChildren"),
                                     CDS, "Browse")));
    http_resp b, r;
    ASSERT_TRUE(recv_response(other, &b));
    EXPECT_EQ(200, b.status);
    EXPECT_EQ("9", element(b.body, "TotalMatches"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ(200, r.status) << r.body;
    // Track 3, 30..39 and 300..399 in each of the eight folders.
    EXPECT_EQ(std::to_string(8 * 111), element(r.body, "TotalMatches"));
    EXPECT_EQ("5", element(r.body, "NumberReturned"));
    ASSERT_TRUE(send_str(fd, post("/upnp/control/cds", search_body(crit, 885, 5), CDS, "Search")));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ("3", element(r.body, "NumberReturned"));
    EXPECT_EQ(std::to_string(8 * 111), element(r.body, "TotalMatches"));
    EXPECT_NE(std::string::npos, r.body.find("d7/Track%20399.mp3")) << r.body;
    ASSERT_TRUE(send_str(fd, post("/upnp/control/cds", search_body("dc:title = ", 0, 5), CDS,
                                  "Search")));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ(500, r.status);
    EXPECT_NE(std::string::npos, r.body.find("<errorCode>708<")) << r.body;
    EXPECT_EQ("keep-alive", r.header("Connection"));
    close(fd);
    close(other);
}

TEST(MediaServerHttp, BodyFramingAndRefusals) {
    upnp_on on;
    running_server srv;
    const std::string head = "POST /upnp/control/cds HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string big(SOAP_BODY_MAX_BYTES + 1, ' ');
    struct framing_case {
        const char* label;
        std::string request;
        int status;
        bool closes;
    };
    const framing_case cases[] = {
        {"no length", head + "\r\n", 411, false},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411, true},
        {"past 16 KiB", head + "Content-Length: 16385\r\n\r\n" + big, 413, true},
        {"far past", head + "Content-Length: 99999999999999999999\r\n\r\n", 413, true},
        {"not a number", head + "Content-Length: 12x\r\n\r\n", 400, true},
        {"elsewhere", "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd", 405,
         true},
    };
    for (const framing_case& c : cases) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        http_resp r;
        ASSERT_TRUE(send_str(fd, c.request)) << c.label;
        ASSERT_TRUE(recv_response(fd, &r)) << c.label;
        EXPECT_EQ(c.status, r.status) << c.label;
        EXPECT_EQ(c.closes ? "close" : "keep-alive", r.header("Connection")) << c.label;
        if (c.closes) {
            std::string rest;
            EXPECT_TRUE(ends(fd, &rest)) << c.label;
            EXPECT_EQ("", rest) << c.label;  // the body was never taken for a request
        }
        close(fd);
    }
}

// A control request that sends "Expect: 100-continue" reads "100 Continue" before a byte of
// its body is sent, then its answer, on a connection that goes on (the expectation's letter
// case is the client's). Every other request with it is answered as it is without: a
// description, a control request refused before its body, HTTP/1.0, another expectation.
TEST(MediaServerHttp, ContinueBeforeAControlBodyAlone) {
    upnp_on on;
    running_server srv;
    const std::string body = envelope(CDS, "GetSystemUpdateID", {});
    const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    auto control_head = [&](const std::string& version, const std::string& expect) {
        return "POST /upnp/control/cds HTTP/" + version + "\r\nHost: 127.0.0.1\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + expect + "\r\n";
    };
    const std::string describe =
        "GET /upnp/device.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n\r\n";
    for (const char* expect : {"Expect: 100-continue\r\n", "expect: 100-Continue\r\n"}) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, control_head("1.1", expect)));
        std::string got;
        char buf[64];
        while (got.size() < CONTINUE.size()) {  // the socket's time-out ends a wait for nothing
            ssize_t k = recv(fd, buf, CONTINUE.size() - got.size(), 0);
            if (k <= 0) break;
            got.append(buf, (size_t)k);
        }
        EXPECT_EQ(CONTINUE, got) << expect;
        ASSERT_TRUE(send_str(fd, body));
        http_resp r;
        ASSERT_TRUE(recv_response(fd, &r)) << expect;
        EXPECT_EQ(200, r.status) << expect;
        EXPECT_NE(std::string::npos, r.body.find("<Id>")) << r.body;
        ASSERT_TRUE(send_str(fd, describe));
        ASSERT_TRUE(recv_response(fd, &r)) << expect;
        EXPECT_EQ(200, r.status) << expect;  // no 100 before a description
        close(fd);
    }
    // Answered at once: the first answer read is the final one.
    const std::string refused = "POST /upnp/control/cds HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 16385\r\nExpect: 100-continue\r\n\r\n";
    for (const auto& c : {std::make_pair(describe, 200), std::make_pair(refused, 413)}) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, c.first));
        http_resp r;
        ASSERT_TRUE(recv_response(fd, &r)) << c.first;
        EXPECT_EQ(c.second, r.status) << c.first << r.head;
        close(fd);
    }
    // Waiting for a body that never comes, as the server waits for it without the expectation:
    // the head and all of the body but its last byte, then the client's end of sending; the
    // server closes on it, and nothing came before.
    const std::string most = body.substr(0, body.size() - 1);
    for (const std::string& first : {control_head("1.0", "Expect: 100-continue\r\n"),
                                     control_head("1.1", "Expect: x-other\r\n")}) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, first + most));
        ASSERT_EQ(0, shutdown(fd, SHUT_WR));
        std::string got;
        EXPECT_TRUE(ends(fd, &got)) << first;
        EXPECT_EQ("", got) << first;
        close(fd);
    }
}

// A body that comes in pieces, with the next requests pipelined right behind it in the same
// send, is read as that request's body alone: every answer comes, in order, on one connection;
// a body of exactly 16 KiB is taken.
TEST(MediaServerHttp, BodyInPiecesThenPipelinedRequests) {
    upnp_on on;
    TempDir d;
    write_file(d / "a.mp3", "abc");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("M", d.path.c_str()));
    const std::string first = post("/upnp/control/cds", browse_body("0/M", "BrowseDirectChildren"),
                                   CDS, "Browse");
    std::string padded = browse_body("0", "BrowseDirectChildren");
    padded.insert(padded.find("<s:Envelope"), SOAP_BODY_MAX_BYTES - padded.size(), ' ');
    ASSERT_EQ((size_t)SOAP_BODY_MAX_BYTES, padded.size());
    const std::string second = post("/upnp/control/cds", padded, CDS, "Browse");
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    const size_t head_end = first.find("\r\n\r\n") + 4;
    ASSERT_TRUE(send_str(fd, first.substr(0, head_end + 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(send_str(fd, first.substr(head_end + 10, 100)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(send_str(fd, first.substr(head_end + 110) +
                                 "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + second +
                                 "GET /M/a.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string all = read_to_close(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    // The answers as they came, each cut at its head's end and its length.
    std::vector<std::string> bodies;
    for (size_t at = 0; at < all.size() && bodies.size() < 8;) {
        size_t end = all.find("\r\n\r\n", at);
        size_t cl = all.find("\r\nContent-Length: ", at);
        if (end == std::string::npos || cl == std::string::npos || cl > end) break;
        size_t n = (size_t)atoll(all.c_str() + cl + 18);
        EXPECT_EQ(0u, all.compare(at, 15, "HTTP/1.1 200 OK")) << all.substr(at, 40);
        bodies.push_back(all.substr(end + 4, n));
        at = end + 4 + n;
    }
    ASSERT_EQ(4u, bodies.size()) << all;
    EXPECT_NE(std::string::npos, bodies[0].find("<NumberReturned>1</NumberReturned>")) << bodies[0];
    EXPECT_EQ("i am ok!", bodies[1]);
    EXPECT_NE(std::string::npos, bodies[2].find("&lt;dc:title&gt;M&lt;/dc:title&gt;")) << bodies[2];
    EXPECT_EQ("abc", bodies[3]);
}

// A file answer carries the DLNA lines only while upnp is 1 and only when the request asks;
// every other answer's bytes stay as they are without the media server.
TEST(MediaServerHttp, DlnaLinesOnlyWhenAskedAndOn) {
    TempDir d;
    write_file(d / "v.mkv", "0123456789");
    write_file(d / "t.txt", "text");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("M", d.path.c_str()));
    const std::string ask = "getcontentFeatures.dlna.org: 1\r\ntransferMode.dlna.org: interactive\r\n";
    auto get = [&](const std::string& target, const std::string& extra) {
        return raw_undated(srv.port, "GET " + target + " HTTP/1.0\r\nRange: bytes=2-3\r\n" +
                                         extra + "\r\n");
    };
    const std::string plain_v = get("/M/v.mkv", ""), plain_t = get("/M/t.txt", "");
    const std::string listing = get("/M/", ""), asked_off = get("/M/v.mkv", ask);
    EXPECT_EQ(plain_v, asked_off);
    const std::string features =
        "contentFeatures.dlna.org: " UPNP_DLNA_FEATURES "\r\n";
    upnp_on on;
    EXPECT_EQ(plain_v, get("/M/v.mkv", ""));
    EXPECT_EQ(listing, get("/M/", ""));
    const std::string v = get("/M/v.mkv", ask);
    EXPECT_NE(std::string::npos, v.find(" 206 Partial Content\r\n"));
    EXPECT_NE(std::string::npos, v.find("\r\n" + features + "transferMode.dlna.org: Interactive\r\n"));
    EXPECT_EQ("23", v.substr(v.size() - 2));
    const std::string t = get("/M/t.txt", ask);  // not a media file: the mode alone
    EXPECT_EQ(std::string::npos, t.find("contentFeatures"));
    EXPECT_NE(std::string::npos, t.find("\r\ntransferMode.dlna.org: Interactive\r\n"));
    const std::string stream = get("/M/v.mkv", "transferMode.dlna.org: Streaming\r\n");
    EXPECT_EQ(std::string::npos, stream.find("contentFeatures"));
    EXPECT_NE(std::string::npos, stream.find("\r\ntransferMode.dlna.org: Streaming\r\n"));
    EXPECT_EQ(plain_t, get("/M/t.txt", "transferMode.dlna.org: Sideways\r\n"));
}

// A video's answer names its subtitle when a TV asks with getCaptionInfo.sec, at the address
// the request came in on, only while upnp is 1; with a range, on HEAD and on a 304 alike.
TEST(MediaServerHttp, CaptionInfoOnlyWhenAskedAndOn) {
    TempDir d;
    make_dir(d / "a b");
    write_file(d / "a b/film 1.mp4", "0123456789");
    write_file(d / "a b/film 1.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("M", d.path.c_str()));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/M/a%20b/film%201.srt";
    auto caption = [&](const std::string& method, const std::string& extra) {
        http_resp r = http_raw(srv.port, method + " /M/a%20b/film%201.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Connection: close\r\n" + extra + "\r\n", method == "HEAD");
        return r.header("CaptionInfo.sec");
    };
    EXPECT_EQ("", caption("GET", "getCaptionInfo.sec: 1\r\n"));
    upnp_on on;
    EXPECT_EQ(url, caption("GET", "getCaptionInfo.sec: 1\r\n"));
    EXPECT_EQ(url, caption("HEAD", "getCaptionInfo.sec: 1\r\n"));
    EXPECT_EQ(url, caption("GET", "getCaptionInfo.sec: 1\r\nRange: bytes=2-3\r\n"));
    EXPECT_EQ(url, caption("GET", "getCaptionInfo.sec: 1\r\nIf-None-Match: " +
                                      file_etag(d / "a b/film 1.mp4") + "\r\n"));
    EXPECT_EQ("", caption("GET", ""));
    EXPECT_EQ("", caption("GET", "getCaptionInfo.sec: 0\r\n"));
}

// A body that stops coming holds its connection no longer than a head would: it ends, without
// an answer, within the head's time limit counted from the head's first byte, while another
// connection is served meanwhile. A smuggled request inside a body is never answered.
TEST(MediaServerHttp, BodyThatStopsEndsWithinTheHeadsLimit) {
    upnp_on on;
    hook_scope idle(conn_set_idle_ms, 400);
    running_server srv;
    const std::string smuggled = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string req = post("/upnp/control/cds", smuggled + std::string(400, ' '), CDS, "Browse");
    int fd = tcp_connect(srv.port, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_str(fd, req.substr(0, req.size() - 100)));  // the body's last 100 bytes never come
    EXPECT_EQ("i am ok!", http_get(srv.port, "/api/ping").body);
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    const std::string got = read_to_close(fd, &closed);
    const auto waited = std::chrono::steady_clock::now() - t0;
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ("", got);
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

// What a media file's own headers say shows in the answers that list it once it was read: the
// first answer wishes for the file and never waits; a later JSON page carries its "media"
// object and a later Browse its duration, rate and channels on the res element.
TEST(MediaFacts, AFileReadAfterItWasListedShowsInTheNextAnswers) {
    TempDir d;
    const unsigned data = 16000u * 3 / 2;  // 1.5 s of 8 kHz mono 16-bit silence
    auto le = [](unsigned v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (char)((v >> (8 * i)) & 0xff);
        return s;
    };
    write_file(d / "tone.wav", "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                                   le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) +
                                   "data" + le(data, 4) + std::string(data, '\0'));
    ASSERT_EQ(0, tovls_config("upnp", "1"));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    std::string page;
    for (int i = 0; i < 500; ++i) {  // the reader's thread reads it soon after the first page
        page = http_get(srv.port, "/m/?format=json").body;
        if (page.find("\"media\"") != std::string::npos) break;
        usleep(10000);
    }
    EXPECT_NE(std::string::npos,
              page.find("\"href\":\"tone.wav\",\"media\":{\"duration_ms\":1500,"
                        "\"bitrate\":128000,\"sample_rate\":8000,\"channels\":1}}"))
        << page;
    std::string ask = post("/upnp/control/cds", browse_body("0/m", "BrowseDirectChildren"), CDS,
                           "Browse");
    ask.insert(ask.find("\r\n") + 2, "Connection: close\r\n");
    const std::string r = raw_undated(srv.port, ask);
    EXPECT_NE(std::string::npos,
              r.find("&lt;res size=&quot;24044&quot; duration=&quot;0:00:01.500&quot; "
                     "bitrate=&quot;16000&quot; sampleFrequency=&quot;8000&quot; "
                     "nrAudioChannels=&quot;1&quot; protocolInfo="))
        << r;
    EXPECT_NE(std::string::npos, r.find("&lt;dc:title&gt;tone&lt;/dc:title&gt;")) << r;
    tovls_remove_root("m");
    ASSERT_EQ(0, tovls_config("upnp", nullptr));
}

// What the host tells of a file wins over what the file says and shows at once; facts taken at
// another size or time are not shown. A file's picture at its address with ?thumb: the host's
// thumbnail (its own tag, 304 for that tag), else the folder's art beside it, else 404.
TEST(MediaFacts, TheHostsFactsAndPicturesShowAtOnce) {
    TempDir d, thumbs;
    make_dir(d / "music");
    write_file(d / "music/song.mp3", "not really an mp3");
    write_file(d / "music/old.mp3", "stale facts");
    set_mtime(d / "music/song.mp3", 1700000000);
    set_mtime(d / "music/old.mp3", 1700000000);
    const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "a small picture" + "\xff\xd9";
    write_file(thumbs / "t-song.jpg", jpeg);
    ASSERT_EQ(0, tovls_config("upnp", "1"));
    ASSERT_EQ(0, tovls_config("thumb_dir", thumbs.path.c_str()));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    tovls_facts f[2] = {};
    f[0].path = "music/song.mp3";
    f[0].size = 17;
    f[0].mtime = 1700000000;
    f[0].duration_ms = 215250;
    f[0].bitrate = 320000;
    f[0].sample_rate = 44100;
    f[0].channels = 2;
    f[0].track = 7;
    f[0].title = "A & B";
    f[0].artist = "The Band";
    f[0].album = "First";
    f[0].date = "2021-03-04";
    f[0].thumb = "t-song.jpg";
    f[1] = f[0];
    f[1].path = "music/old.mp3";
    f[1].mtime = 1600000000;  // taken before the file last changed
    f[1].thumb = nullptr;
    ASSERT_EQ(0, tovls_put_facts("m", f, 2));

    const std::string page = http_get(srv.port, "/m/music/?format=json").body;
    EXPECT_NE(std::string::npos,
              page.find("\"href\":\"song.mp3\",\"media\":{\"duration_ms\":215250,\"bitrate\":"
                        "320000,\"sample_rate\":44100,\"channels\":2,\"track\":7,\"title\":"
                        "\"A & B\",\"artist\":\"The Band\",\"album\":\"First\",\"date\":"
                        "\"2021-03-04\"}}"))
        << page;
    EXPECT_NE(std::string::npos, page.find("\"href\":\"old.mp3\"}")) << page;
    std::string ask = post("/upnp/control/cds", browse_body("0/m/music", "BrowseDirectChildren"),
                           CDS, "Browse");
    ask.insert(ask.find("\r\n") + 2, "Connection: close\r\n");
    const std::string r = raw_undated(srv.port, ask);
    for (const char* want :
         {"&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.audioItem."
          "musicTrack&lt;/upnp:class&gt;&lt;upnp:artist&gt;The Band&lt;/upnp:artist&gt;&lt;upnp:"
          "album&gt;First&lt;/upnp:album&gt;&lt;upnp:originalTrackNumber&gt;7&lt;/upnp:"
          "originalTrackNumber&gt;&lt;dc:date&gt;2021-03-04&lt;/dc:date&gt;&lt;upnp:albumArtURI"
          "&gt;http://",
          "/m/music/song.mp3?thumb&lt;/upnp:albumArtURI&gt;&lt;res size=&quot;17&quot; "
          "duration=&quot;0:03:35.250&quot; bitrate=&quot;40000&quot; sampleFrequency=&quot;"
          "44100&quot; nrAudioChannels=&quot;2&quot; protocolInfo=",
          "&lt;dc:title&gt;old&lt;/dc:title&gt;"})
        EXPECT_NE(std::string::npos, r.find(want)) << want << "\n" << r;

    const http_resp list = http_get(srv.port, "/m/music/?format=m3u");
    EXPECT_EQ("#EXTM3U\n#EXTINF:-1,old.mp3\nhttp://127.0.0.1/m/music/old.mp3\n#EXTINF:215,The "
              "Band - A & B\nhttp://127.0.0.1/m/music/song.mp3\n",
              list.body);
    const http_resp head = http_raw(srv.port, "HEAD /m/music/?format=m3u HTTP/1.1\r\nHost: "
                                              "127.0.0.1\r\nConnection: close\r\n\r\n", true);
    EXPECT_EQ(std::to_string(list.body.size()), head.header("Content-Length"));

    // The page: the host's picture at the start of the link (its size not known: a square box)
    // and what is known after the name, the same bytes as its HEAD announced.
    const http_resp html = http_get(srv.port, "/m/music/");
    EXPECT_NE(std::string::npos,
              html.body.find("<a href=\"./song.mp3\"><img class=\"pic\" src=\"./song.mp3?thumb\" "
                             "width=\"160\" height=\"160\" loading=\"lazy\" alt=\"\">song.mp3</a> <a class="
                             "\"play1\" rel=\"nofollow\" href=\"./song.mp3?view=play\" aria-label="
                             "\"Play\">\xe2\x96\xb6</a> <span class=\"facts\">3:35 \xc2\xb7 The Band \xe2\x80\x93 A &amp; "
                             "B</span></td>"))
        << html.body;
    EXPECT_NE(std::string::npos, html.body.find(">old.mp3</a> <a class=\"play1\"")) << html.body;
    const http_resp html_head = http_raw(
        srv.port, "HEAD /m/music/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true);
    EXPECT_EQ(std::to_string(html.body.size()), html_head.header("Content-Length"));

    http_resp pic = http_get(srv.port, "/m/music/song.mp3?thumb");
    EXPECT_EQ(200, pic.status);
    EXPECT_EQ(jpeg, pic.body);
    EXPECT_EQ("image/jpeg", pic.header("Content-Type"));
    const std::string tag = pic.header("ETag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(304, http_get(srv.port, "/m/music/song.mp3?thumb", "If-None-Match: " + tag + "\r\n")
                       .status);
    EXPECT_EQ(404, http_get(srv.port, "/m/music/old.mp3?thumb").status);  // none known
    write_file(d / "music/cover.jpg", jpeg + "the folder's");
    pic = http_get(srv.port, "/m/music/old.mp3?thumb");  // the folder's art beside it
    EXPECT_EQ(200, pic.status);
    EXPECT_EQ(jpeg + "the folder's", pic.body);
    tovls_remove_root("m");
    ASSERT_EQ(0, tovls_config("thumb_dir", nullptr));
    ASSERT_EQ(0, tovls_config("upnp", nullptr));
}
