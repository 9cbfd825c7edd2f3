// The Java binding on a desktop JVM, against real folders and a real server on 127.0.0.1:
// refusals with the library's codes and messages, UTF-8 names both ways, the change listener
// and its release, files fetched with HttpClient (a range among them), eight threads listing.
// Prints its failures, or the one line "java: all checks passed"; exits 1 on any failure.
package org.tovls.test;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.tovls.Tovls;
import org.tovls.TovlsException;

public final class TovlsTest {
    private TovlsTest() {}

    // Names that JNI's modified UTF-8 would get wrong (the emoji lies outside the BMP) or that a
    // normalising layer would change (the combining acute accent stays a separate code point).
    private static final String JAPANESE = "日本語の映画.txt";
    private static final String EMOJI = "😀 clip.MP4";
    private static final String COMBINING = "e\u0301clair Cafe\u0301.mkv";
    private static final String FOLDER = "フォルダ 🎬";
    private static final String INNER = "中身 n\u0303.txt";
    private static final String ROOT_FOLDER = "根 😀 e\u0301";

    private static int failures = 0;
    private static String group = "";
    private static Path tmp;
    private static final List<String> ROOTS = new ArrayList<>();  // added by root(), removed after each group

    interface Call {
        void run() throws Exception;
    }

    // ---------------------------------------------------------------------------------------
    // Checks and fixtures

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAILED [" + group + "] " + what);
        }
    }

    private static void checkEq(Object want, Object got, String what) {
        check(want == null ? got == null : want.equals(got),
              what + ": want <" + want + ">, got <" + got + ">");
    }

    // The call must throw TovlsException with this code, and this message unless it is null.
    private static void expectRefusal(int code, String message, String what, Call call) {
        try {
            call.run();
            check(false, what + ": returned instead of throwing");
        } catch (TovlsException e) {
            checkEq(code, e.code(), what + ": code");
            checkEq(code, e.getCode(), what + ": getCode");
            if (message != null) checkEq(message, e.getMessage(), what + ": message");
        } catch (Exception e) {
            check(false, what + ": threw " + e);
        }
    }

    private static void root(String name, Path path) throws TovlsException {
        Tovls.addRoot(name, path.toString());
        ROOTS.add(name);
    }

    private static Path folder(Path parent, String name) throws IOException {
        return Files.createDirectories(parent.resolve(name));
    }

    private static Path file(Path parent, String name, byte[] data) throws IOException {
        return Files.write(parent.resolve(name), data);
    }

    private static byte[] pattern(int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) b[i] = (byte) (i * 7 + i / 251);
        return b;
    }

    // The link form of a name: its UTF-8 bytes, each percent-encoded unless unreserved.
    private static String pct(String s) {
        StringBuilder b = new StringBuilder();
        for (byte x : s.getBytes(StandardCharsets.UTF_8)) {
            int c = x & 0xff;
            boolean plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                    || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            if (plain) b.append((char) c);
            else b.append(String.format("%%%02X", c));
        }
        return b.toString();
    }

    // Runs one group of checks, then puts the library back: no listener, stopped, no roots.
    private static void run(String name, Call body) {
        group = name;
        try {
            body.run();
        } catch (Throwable e) {
            check(false, "unexpected " + e);
        }
        try {
            Tovls.setChangeListener(null);
            Tovls.stop();
            for (String r : ROOTS) {
                try {
                    Tovls.removeRoot(r);
                } catch (TovlsException e) {
                    if (e.code() != TovlsException.ENOENT) throw e;  // gone with a stop
                }
            }
            ROOTS.clear();
            Tovls.config("port", "0");
        } catch (Throwable e) {
            check(false, "cleanup: " + e);
        }
    }

    // ---------------------------------------------------------------------------------------
    // Refusals: every failure is a TovlsException with the library's code and message

    private static void refusals() throws Exception {
        Path media = folder(tmp, "refusals");
        Path clip = file(media, "clip.bin", pattern(10));
        root("media", media);
        root("single", clip);
        String missing = tmp.resolve("無い 😀").toString();
        String longLink = "a".repeat(1050) + "/" + "a".repeat(1050);
        Object[][] cases = {
            { "unknown key", TovlsException.EINVAL, "unknown key \"PORT\"",
              (Call) () -> Tovls.config("PORT", "1") },
            { "null key", TovlsException.EINVAL, "key required",
              (Call) () -> Tovls.config(null, "1") },
            { "threads out of range", TovlsException.EINVAL, "threads must be 1..16, not \"17\"",
              (Call) () -> Tovls.config("threads", "17") },
            { "root name with a slash", TovlsException.EINVAL,
              "root name must not hold '/', as \"映画/bad\" does",
              (Call) () -> Tovls.addRoot("映画/bad", media.toString()) },
            { "root name with a leading dot", TovlsException.EINVAL,
              "root name must not begin with '.', as \".メディア\" does",
              (Call) () -> Tovls.addRoot(".メディア", media.toString()) },
            { "root name with a control character", TovlsException.EINVAL,
              "root name must not hold control characters, as \"a\\x09b\" does",
              (Call) () -> Tovls.addRoot("a\tb", media.toString()) },
            { "root name of 129 bytes", TovlsException.EINVAL,
              "root name must be at most 128 bytes, not 129: \"" + "ф".repeat(24) + "\"...",
              (Call) () -> Tovls.addRoot("ф".repeat(64) + "x", media.toString()) },
            { "root name in use", TovlsException.EINVAL, "root name already used: media",
              (Call) () -> Tovls.addRoot("media", media.toString()) },
            { "missing root path, named in UTF-8", TovlsException.ENOENT, "cannot resolve " + missing,
              (Call) () -> Tovls.addRoot("gone", missing) },
            { "remove an unknown root", TovlsException.ENOENT, "no root named nothing",
              (Call) () -> Tovls.removeRoot("nothing") },
            { "list an unknown root", TovlsException.ENOENT, null,
              (Call) () -> Tovls.listingJson("nothing", "", 0, 10) },
            { "list a missing folder", TovlsException.ENOENT, null,
              (Call) () -> Tovls.listingHtml("media", "no-such") },
            { "list out of the root", TovlsException.EUNSAFE, "unsafe relative path",
              (Call) () -> Tovls.listingJson("media", "../", 0, 10) },
            { "list a file root", TovlsException.ENOENT, null,
              (Call) () -> Tovls.listingHtml("single", "") },
            { "link over 2047 bytes", TovlsException.EFULL, "link over 2047 bytes",
              (Call) () -> Tovls.hrefFor("media", longLink, false) },
        };
        for (Object[] c : cases)
            expectRefusal((Integer) c[1], (String) c[2], (String) c[0], (Call) c[3]);

        // The typed settings are config under other names: the same codes and messages, the
        // value named as config received it.
        String origin = ", as an origin a browser sends (such as http://192.168.1.5:8080), not ";
        Object[][] typed = {
            { "setPort(-1)", "port must be decimal digits, not \"-1\"", (Call) () -> Tovls.setPort(-1) },
            { "setPort(65536)", "port must be 0..65535, not \"65536\"",
              (Call) () -> Tovls.setPort(65536) },
            { "config(port, 65536)", "port must be 0..65535, not \"65536\"",
              (Call) () -> Tovls.config("port", "65536") },
            { "setThreads(0)", "threads must be 1..16, not \"0\"", (Call) () -> Tovls.setThreads(0) },
            { "setThreads(17)", "threads must be 1..16, not \"17\"", (Call) () -> Tovls.setThreads(17) },
            { "setMaxConnections(0)", "max_connections must be 1..65536, not \"0\"",
              (Call) () -> Tovls.setMaxConnections(0) },
            { "setMaxConnections(MIN_VALUE)", "max_connections must be decimal digits, not \"-2147483648\"",
              (Call) () -> Tovls.setMaxConnections(Integer.MIN_VALUE) },
            { "setBindIp(0.0.0.0)", "bind_ip 0.0.0.0 would listen on every network, mobile data "
              + "included: use lan for the home network's addresses, or name them",
              (Call) () -> Tovls.setBindIp("0.0.0.0") },
            { "setBindIp(localhost)", "bind_ip entry \"localhost\" is not an IPv4 or IPv6 address or lan",
              (Call) () -> Tovls.setBindIp("127.0.0.1,localhost") },
            { "setServerKey(null)", "server_key must be text of up to 127 bytes, not NULL",
              (Call) () -> Tovls.setServerKey(null) },
            { "setServerKey(64 × é)", "server_key must be at most 127 bytes, not 128",  // bytes, not chars
              (Call) () -> Tovls.setServerKey("é".repeat(64)) },
            { "setAllowedHosts", "allowed_hosts must be host names separated by commas, labels of "
              + "letters, digits and '-' joined by single dots, none starting with '-', not \"tv_lan\"",
              (Call) () -> Tovls.setAllowedHosts("media.lan,tv_lan") },
            { "setCorsOrigin", "cors_origin must end after its host and port (no path, query or user)"
              + origin + "\"http://tv.lan/\"", (Call) () -> Tovls.setCorsOrigin("http://tv.lan/") },
            { "setServerName(lone surrogate)", "text holds a lone surrogate",
              (Call) () -> Tovls.setServerName("box \uD83D") },
        };
        for (Object[] c : typed)
            expectRefusal(TovlsException.EINVAL, (String) c[1], (String) c[0], (Call) c[2]);

        // A failure leaves nothing behind for the next call on this thread.
        Tovls.config("port", "0");
        check(Tovls.listingJson("media", "", 0, 10).contains("clip.bin"), "a listing after refusals");
        checkEq(2, Tovls.rootCount(), "roots after the refused adds");

        // Text C cannot carry is refused before it reaches the library, which would see it cut
        // short ("me\0dia" would add "me") or with a stand-in character.
        String nulMessage = "text holds U+0000, which a C string cannot carry";
        String surrogateMessage = "text holds a lone surrogate";
        Object[][] texts = {
            { "config", (Call) () -> Tovls.config("port\0x", "0") },
            { "addRoot", (Call) () -> Tovls.addRoot("me\0dia", media.toString()) },
            { "addRoot path", (Call) () -> Tovls.addRoot("other", media + "\0/x") },
            { "removeRoot", (Call) () -> Tovls.removeRoot("media\0") },
            { "listingJson", (Call) () -> Tovls.listingJson("media", "\0", 0, 1) },
            { "listingHtml", (Call) () -> Tovls.listingHtml("media\0x", "") },
            { "hrefFor", (Call) () -> Tovls.hrefFor("media", "a\0b", false) },
            { "mimeFor", (Call) () -> Tovls.mimeFor("x.mp4\0.txt") },
            { "safeRel", (Call) () -> Tovls.safeRel("a\0/../../b") },
            { "parseRange", (Call) () -> Tovls.parseRange("bytes=0-1\0", 10) },
        };
        for (Object[] t : texts) {
            expectRefusal(TovlsException.EINVAL, nulMessage, t[0] + " with U+0000", (Call) t[1]);
        }
        expectRefusal(TovlsException.EINVAL, surrogateMessage, "addRoot with a lone high surrogate",
                      () -> Tovls.addRoot("other", media + "/\uD83D"));
        expectRefusal(TovlsException.EINVAL, surrogateMessage, "mimeFor with a lone low surrogate",
                      () -> Tovls.mimeFor("\uDE00.mp4"));
        checkEq(2, Tovls.rootCount(), "roots after the refused texts");
    }

    // ---------------------------------------------------------------------------------------
    // Server lifecycle

    // Whether this process ignores SIGPIPE, from the SigIgn mask in /proc/self/status.
    private static boolean sigpipeIgnored() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("SigIgn:"))
                return (Long.parseUnsignedLong(line.substring(7).trim(), 16) & (1L << (13 - 1))) != 0;
        }
        throw new IOException("no SigIgn line in /proc/self/status");
    }

    private static void lifecycle() throws Exception {
        checkEq(System.getProperty("tovls.test.version"), Tovls.version(), "version");
        Tovls.config("bind_ip", "127.0.0.1");
        Tovls.config("port", "0");
        check(!Tovls.isRunning(), "stopped at first");
        checkEq(0, Tovls.port(), "port while stopped");
        Tovls.stop();  // stopping a stopped server does nothing

        root("life", folder(tmp, "life"));
        boolean pipeIgnored = sigpipeIgnored();
        Tovls.start();
        check(Tovls.isRunning(), "running after start");
        checkEq(pipeIgnored, sigpipeIgnored(), "SIGPIPE ignored after start as before it");
        check(Tovls.port() > 0, "a port was picked");
        expectRefusal(TovlsException.EBUSY, "already running", "second start", Tovls::start);
        check(Tovls.isRunning(), "a refused start leaves the server running");
        Tovls.stop();
        check(!Tovls.isRunning(), "stopped after stop");
        checkEq(0, Tovls.port(), "port after stop");
        checkEq(0, Tovls.rootCount(), "stop forgets the roots");

        try (ServerSocket taken = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            int p = taken.getLocalPort();
            Tovls.config("port", Integer.toString(p));
            try {
                Tovls.start();
                check(false, "start on a taken port returned");
            } catch (TovlsException e) {
                checkEq(TovlsException.ESOCKET, e.code(), "start on a taken port: code");
                check(e.getMessage().startsWith("bind/listen 127.0.0.1:" + p + " failed"),
                      "start on a taken port: message " + e.getMessage());
            }
            check(!Tovls.isRunning(), "a failed start leaves the server stopped");
        }
        Tovls.config("port", null);  // null: back to the default
        Tovls.config("port", "0");
        Tovls.start();
        check(Tovls.isRunning(), "starts again after a failed start");
        Tovls.stop();
    }

    // ---------------------------------------------------------------------------------------
    // Roots, listings and links with UTF-8 names in a real folder

    private static void utf8Names() throws Exception {
        Path base = folder(tmp, ROOT_FOLDER);
        String[] names = { JAPANESE, EMOJI, COMBINING };
        for (String n : names) file(base, n, n.getBytes(StandardCharsets.UTF_8));
        Path sub = folder(base, FOLDER);
        file(sub, INNER, pattern(5));

        root("media", base);
        checkEq(1, Tovls.rootCount(), "root count");
        String roots = Tovls.rootsJson();
        String real = base.toRealPath().toString();
        check(roots.contains("{\"name\":\"media\",\"path\":\"" + real + "\",\"kind\":\"folder\"}"),
              "rootsJson carries the UTF-8 root path: " + roots);

        String json = Tovls.listingJson("media", "", 0, 0);
        for (String n : names) {
            check(json.contains("{\"name\":\"" + n + "\",\"kind\":\"file\""), "JSON name " + n);
            check(json.contains("\"href\":\"" + pct(n) + "\""), "JSON href of " + n);
        }
        check(json.contains("{\"name\":\"" + FOLDER + "\",\"kind\":\"dir\""), "JSON folder name");
        String page = Tovls.listingJson("media", "", 1, 1);
        check(page.endsWith("],\"next\":\"2\"}") && page.split("\"name\"").length == 2,
              "one entry per page of one: " + page);
        String html = Tovls.listingHtml("media", "");
        for (String n : names) check(html.contains(n), "HTML name " + n);
        check(Tovls.listingJson("media", FOLDER, 0, 0).contains("\"name\":\"" + INNER + "\""),
              "a listing reached by a UTF-8 relative path");
        check(Tovls.listingHtml("media", FOLDER + "/").contains(INNER), "an HTML listing by UTF-8 path");

        checkEq("/media/" + pct(FOLDER) + "/" + pct(INNER),
                Tovls.hrefFor("media", FOLDER + "/" + INNER, false), "link to a file");
        checkEq("/media/" + pct(FOLDER) + "/", Tovls.hrefFor("media", FOLDER, true),
                "link to a folder");
        checkEq("/media/", Tovls.hrefFor("media", "", true), "link to the root");

        Object[][] mimes = {
            { EMOJI, "video/mp4" }, { COMBINING, "video/x-matroska" }, { JAPANESE, "text/plain; charset=utf-8" },
            { "no extension", "application/octet-stream" }, { null, "application/octet-stream" },
        };
        for (Object[] m : mimes) checkEq(m[1], Tovls.mimeFor((String) m[0]), "media type of " + m[0]);

        Object[][] rels = {
            { "", 0 }, { FOLDER + "/" + INNER, 0 }, { "a/../b", 404 }, { "../x", 404 },
            { "a\tb", 400 }, { null, 400 },
        };
        for (Object[] r : rels) checkEq(r[1], Tovls.safeRel((String) r[0]), "safeRel " + r[0]);

        // Root names in any script, written exactly in the JSON and percent-encoded in links.
        String[] rootNames = { "メディア", "Фильмы и сериалы", "Clips 🎬", ROOT_FOLDER };
        for (String n : rootNames) {
            root(n, base);
            check(Tovls.rootsJson().contains("{\"name\":\"" + n + "\",\"path\":\"" + real + "\""),
                  "rootsJson names " + n);
            checkEq("/" + pct(n) + "/" + pct(FOLDER) + "/", Tovls.hrefFor(n, FOLDER, true), "link in " + n);
            check(Tovls.listingJson(n, FOLDER, 0, 0).contains("\"name\":\"" + INNER + "\""),
                  "a listing of " + n);
            check(Tovls.listingHtml(n, "").contains("Index of /" + n + "<"), "the HTML title of " + n);
            Tovls.removeRoot(n);
            ROOTS.remove(n);
        }

        Tovls.removeRoot("media");
        checkEq(0, Tovls.rootCount(), "root count after the remove");
        checkEq("[]", Tovls.rootsJson(), "rootsJson after the remove");
        expectRefusal(TovlsException.ENOENT, null, "list a removed root",
                      () -> Tovls.listingJson("media", "", 0, 0));
    }

    // ---------------------------------------------------------------------------------------
    // Range values

    private static void ranges() throws Exception {
        long big = 8L << 30;  // 8 GiB: offsets past 2^32 must cross as 64-bit values
        Object[][] cases = {
            { "bytes=0-99", 1000L, Tovls.Range.SATISFIABLE, 0L, 99L, false },
            { "bytes=-100", 1000L, Tovls.Range.SATISFIABLE, 900L, 999L, false },
            { "bytes=900-", 1000L, Tovls.Range.SATISFIABLE, 900L, 999L, false },
            { "bytes=0-1,5-6", 1000L, Tovls.Range.SATISFIABLE, 0L, 1L, true },
            { "bytes=5000000000-", big, Tovls.Range.SATISFIABLE, 5000000000L, big - 1, false },
            { "bytes=2000-", 1000L, Tovls.Range.UNSATISFIABLE, -1L, 0L, false },
            { "items=0-1", 1000L, Tovls.Range.MALFORMED, 0L, 0L, false },
            { "", 1000L, Tovls.Range.NONE, 0L, 0L, false },
            { null, 1000L, Tovls.Range.NONE, 0L, 0L, false },
        };
        for (Object[] c : cases) {
            Tovls.Range r = Tovls.parseRange((String) c[0], (Long) c[1]);
            String want = "Range(" + c[2] + ", " + c[3] + ".." + c[4] + ((Boolean) c[5] ? ", partial)" : ")");
            checkEq(want, r.toString(), "parseRange " + c[0]);
        }
    }

    // ---------------------------------------------------------------------------------------
    // The change listener

    private static final ConcurrentLinkedQueue<String> HEARD = new ConcurrentLinkedQueue<>();

    // Records each call as "root@thread" in HEARD.
    static final class Recorder implements Tovls.ChangeListener {
        @Override
        public void onChange(String root) {
            HEARD.add(root + "@" + Thread.currentThread().getName());
        }
    }

    // Installs a fresh Recorder that nothing but the binding refers to.
    private static WeakReference<Recorder> installFresh() throws TovlsException {
        Recorder r = new Recorder();
        Tovls.setChangeListener(r);
        return new WeakReference<>(r);
    }

    // True once the object is collected; bounded in rounds, each a collection and a short wait.
    private static boolean collected(WeakReference<?> ref, int rounds) throws InterruptedException {
        for (int i = 0; i < rounds && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(20);
        }
        return ref.get() == null;
    }

    // Polls on a thread of its own, so that the listener's thread can be told apart.
    private static void pollOn(String threadName) throws InterruptedException {
        Thread t = new Thread(Tovls::pollChanges, threadName);
        t.start();
        t.join(60_000);
        check(!t.isAlive(), "the poll on " + threadName + " ended");
    }

    private static List<String> drain() {
        List<String> out = new ArrayList<>(HEARD);
        HEARD.clear();
        return out;
    }

    private static void listener() throws Exception {
        Path watched = folder(tmp, "watched");
        Path other = folder(tmp, "other");
        root("watched", watched);

        // Called with the root's name on the polling thread, held by the binding alone.
        WeakReference<Recorder> first = installFresh();
        check(!collected(first, 3), "the binding holds the listener it was given");
        file(watched, "new1.txt", pattern(1));
        pollOn("poller-1");
        checkEq(List.of("watched@poller-1"), drain(), "one call, on the polling thread");
        Tovls.pollChanges();
        checkEq(List.of(), drain(), "no change, no call");

        // A listener may call back into the library: no lock is held around it.
        List<String> seen = new ArrayList<>();
        Tovls.setChangeListener(r -> {
            try {
                seen.add(Tovls.listingJson(r, "", 0, 0));
            } catch (TovlsException e) {
                seen.add(e.toString());
            }
        });
        check(collected(first, 50), "a replaced listener is let go");
        file(watched, "new2.txt", pattern(2));
        Tovls.pollChanges();
        check(seen.size() == 1 && seen.get(0).contains("\"name\":\"new2.txt\""),
              "a listing from inside the listener: " + seen);

        // What the listener throws leaves pollChanges, after a poll that is complete.
        Tovls.setChangeListener(r -> { throw new IllegalStateException("refused " + r); });
        file(watched, "new3.txt", pattern(3));
        try {
            Tovls.pollChanges();
            check(false, "pollChanges returned though the listener threw");
        } catch (IllegalStateException e) {
            checkEq("refused watched", e.getMessage(), "the listener's own exception");
        }
        WeakReference<Recorder> second = installFresh();
        Tovls.pollChanges();
        checkEq(List.of(), drain(), "the change the throwing listener was told of is not told again");
        file(watched, "new4.txt", pattern(4));
        Tovls.pollChanges();
        checkEq(List.of("watched@main"), drain(), "polls go on after a listener threw");

        // addRoot polls too: the listener's exception leaves it, and the root stays added.
        Tovls.setChangeListener(r -> { throw new IllegalArgumentException("in add " + r); });
        file(watched, "new5.txt", pattern(5));
        try {
            Tovls.addRoot("other", other.toString());
            check(false, "addRoot returned though the listener threw");
        } catch (IllegalArgumentException e) {
            checkEq("in add watched", e.getMessage(), "the listener's exception out of addRoot");
        }
        ROOTS.add("other");
        checkEq(2, Tovls.rootCount(), "the root stays added");
        check(collected(second, 50), "the second recorder is let go");

        // Cleared: the listener is let go, and changes found meanwhile are absorbed.
        WeakReference<Recorder> third = installFresh();
        Tovls.setChangeListener(null);
        check(collected(third, 50), "a cleared listener is let go");
        file(watched, "new6.txt", pattern(6));
        Tovls.pollChanges();
        WeakReference<Recorder> fourth = installFresh();
        Tovls.pollChanges();
        checkEq(List.of(), drain(), "a change polled without a listener is absorbed");
        check(fourth.get() != null, "the last listener is still held");
    }

    // ---------------------------------------------------------------------------------------
    // A server started from Java, fetched with HttpClient

    private static HttpResponse<byte[]> get(HttpClient client, String href, String range)
            throws IOException, InterruptedException {
        return get(client, href, "Range", range);
    }

    // GET href, with the header name: value unless value is null.
    private static HttpResponse<byte[]> get(HttpClient client, String href, String name, String value)
            throws IOException, InterruptedException {
        HttpRequest.Builder b = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + Tovls.port() + href))
                .timeout(Duration.ofSeconds(20));
        if (value != null) b.header(name, value);
        return client.send(b.build(), HttpResponse.BodyHandlers.ofByteArray());
    }

    // Facts: a batch crosses whole (every field, texts in any script), a refused record stores
    // nothing and throws the library's code and message, and removal by path and by root.
    private static void facts() throws Exception {
        Path dir = folder(tmp, "facts");
        Path thumbs = folder(dir, "thumbs");
        root("media", dir);
        Tovls.setThumbDir(thumbs.toString());
        Tovls.setFactsMemoryMib(4);
        Tovls.Facts[] batch = new Tovls.Facts[300];
        for (int i = 0; i < batch.length; i++) {
            Tovls.Facts f = new Tovls.Facts("Music/歌 " + i + ".mp3", 1000 + i, 1700000000L + i);
            f.durationMs = 180_000;
            f.bitrate = 320_000;
            f.sampleRate = 44_100;
            f.channels = 2;
            f.track = i;
            f.title = "Титул 🎵 " + i;
            f.artist = i % 2 == 0 ? null : "";
            f.thumb = i + ".jpg";
            batch[i] = f;
        }
        Tovls.putFacts("media", batch);
        Tovls.putFacts("media", new Tovls.Facts[0]);
        Tovls.Facts bad = new Tovls.Facts("../out.mp3", 1, 1);
        expectRefusal(TovlsException.EUNSAFE, "record 1: path \"../out.mp3\" is not a path in a root",
                "a path out of the root", () -> Tovls.putFacts("media", new Tovls.Facts[] {batch[0], bad}));
        expectRefusal(TovlsException.EINVAL, "record 0: path required", "a null path",
                () -> Tovls.putFacts("media", new Tovls.Facts[] {new Tovls.Facts()}));
        expectRefusal(TovlsException.EINVAL, "record 0: size below 0", "a size below 0",
                () -> Tovls.putFacts("media", new Tovls.Facts[] {new Tovls.Facts("a", -1, 1)}));
        Tovls.Facts nul = new Tovls.Facts("a", 1, 1);
        nul.title = "a\u0000b";
        expectRefusal(TovlsException.EINVAL, null, "a title holding U+0000",
                () -> Tovls.putFacts("media", new Tovls.Facts[] {nul}));
        expectRefusal(TovlsException.ENOENT, "no root named nosuch", "facts of no root",
                () -> Tovls.putFacts("nosuch", batch));
        expectRefusal(TovlsException.EINVAL, "root required", "a null root",
                () -> Tovls.putFacts(null, batch));
        expectRefusal(TovlsException.EINVAL, "records required", "a null batch",
                () -> Tovls.putFacts("media", null));
        expectRefusal(TovlsException.EINVAL, "thumb_dir must name a folder, not \"" + dir.resolve("none") + "\"",
                "a thumbnail folder that is not there", () -> Tovls.setThumbDir(dir.resolve("none").toString()));
        expectRefusal(TovlsException.EINVAL, "facts_memory_mib must be 1..1024, not \"0\"",
                "a budget of 0", () -> Tovls.setFactsMemoryMib(0));
        Tovls.removeFacts("media", "Music/歌 0.mp3");
        Tovls.removeFacts("media", null);
        expectRefusal(TovlsException.EINVAL, "root required", "removal without a root",
                () -> Tovls.removeFacts(null, null));
        Tovls.notifyChange("media", "Music/歌 0.mp3");
        Tovls.notifyChange("media", null);
        expectRefusal(TovlsException.ENOENT, "no root named nosuch", "a change in no root",
                () -> Tovls.notifyChange("nosuch", null));
        expectRefusal(TovlsException.EUNSAFE, "unsafe path", "a change out of the root",
                () -> Tovls.notifyChange("media", "../x"));
        expectRefusal(TovlsException.EINVAL, "root required", "a change without a root",
                () -> Tovls.notifyChange(null, "x"));
        Tovls.setThumbDir(null);
        Tovls.setFactsMemoryMib(16);
    }

    // Every typed setting reaches the server as its key does through config; a refused one in
    // between changes nothing.
    private static void typedSettings() throws Exception {
        Path media = folder(tmp, "typed");
        file(media, "a.txt", "alpha".getBytes(StandardCharsets.UTF_8));
        root("typed", media);
        Tovls.setBindIp("127.0.0.1");
        Tovls.setPort(0);
        Tovls.setThreads(1);
        Tovls.setMaxConnections(8);
        Tovls.setServerName("box");
        Tovls.setServerKey("s3cret-key");
        Tovls.setRequireKey(true);
        Tovls.setCorsOrigin("http://tv.lan:8080");
        Tovls.setAllowedHosts("tv.lan, media.lan");
        expectRefusal(TovlsException.EINVAL, "port must be 0..65535, not \"70000\"", "setPort(70000)",
                      () -> Tovls.setPort(70000));
        expectRefusal(TovlsException.EINVAL, "require_key must be 0 or 1, not \"2\"", "config(require_key, 2)",
                      () -> Tovls.config("require_key", "2"));
        Tovls.start();
        try {
            check(Tovls.port() > 0, "setPort(0): any free port, got " + Tovls.port());
            HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1)
                    .connectTimeout(Duration.ofSeconds(10)).build();
            checkEq(401, get(client, "/typed/a.txt", null).statusCode(), "setRequireKey(true): no key");
            HttpResponse<byte[]> r = get(client, "/typed/a.txt", "Authorization", "Bearer s3cret-key");
            checkEq(200, r.statusCode(), "setServerKey: with the key");
            checkEq("alpha", new String(r.body(), StandardCharsets.UTF_8), "setServerKey: the file");
            checkEq("http://tv.lan:8080", r.headers().firstValue("Access-Control-Allow-Origin").orElse(null),
                    "setCorsOrigin");
        } finally {
            Tovls.stop();
            for (String k : new String[] { "threads", "max_connections", "server_name", "require_key",
                                           "cors_origin", "allowed_hosts" })
                Tovls.config(k, null);
            Tovls.setServerKey("");
        }
    }

    // The media server from Java: the typed settings reach it, a start beside require_key is
    // refused, and the description names the server and the address asked at.
    private static void mediaServer() throws Exception {
        root("media", folder(tmp, "media"));
        Tovls.config("bind_ip", "127.0.0.1");
        Tovls.config("port", "0");
        Tovls.setUpnp(true);
        Tovls.setServerName("リビング & TV");
        Tovls.setDeviceUuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        expectRefusal(TovlsException.EINVAL, null,
                      "setDeviceUuid(x)", () -> Tovls.setDeviceUuid("x"));
        try {
            Tovls.setServerKey("k");
            Tovls.setRequireKey(true);
            expectRefusal(TovlsException.EINVAL,
                          "upnp 1 cannot start with require_key 1: a TV cannot send the key",
                          "start with upnp and require_key", Tovls::start);
            Tovls.setRequireKey(false);
            Tovls.start();
            HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1)
                    .connectTimeout(Duration.ofSeconds(10)).build();
            HttpResponse<byte[]> r = get(client, "/upnp/device.xml", null);
            checkEq(200, r.statusCode(), "the description's status");
            String x = new String(r.body(), StandardCharsets.UTF_8);
            check(x.contains("<friendlyName>リビング &amp; TV</friendlyName>"), "friendlyName in " + x);
            check(x.contains("<UDN>uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</UDN>"), "UDN in " + x);
            check(x.contains("<URLBase>http://127.0.0.1:" + Tovls.port() + "/</URLBase>"), "URLBase in " + x);
            Tovls.setUpnp(false);
            checkEq(404, get(client, "/upnp/device.xml", null).statusCode(), "upnp off: no description");
        } finally {
            Tovls.stop();
            for (String k : new String[] { "upnp", "server_name", "device_uuid", "require_key" })
                Tovls.config(k, null);
            Tovls.setServerKey("");
        }
    }

    private static void server() throws Exception {
        int size = 300_000;
        byte[] data = pattern(size);
        Path films = folder(tmp, "films " + FOLDER);
        String name = "映画 😀.bin";
        file(films, name, data);
        root("films", films);
        Tovls.config("bind_ip", "127.0.0.1");
        Tovls.config("port", "0");
        int[] urlChanges = { 0 };
        Tovls.setChangeListener(new Tovls.ChangeListener() {
            @Override public void onChange(String root) {}
            @Override public void onUrlsChange() { urlChanges[0]++; }
        });
        Tovls.pollChanges();  // what earlier parts left unreported
        urlChanges[0] = 0;
        Tovls.start();
        Tovls.pollChanges();
        checkEq(1, urlChanges[0], "the start's address list reaches the listener");
        checkEq("[{\"url\":\"http://127.0.0.1:" + Tovls.port() + "/\",\"address\":\"127.0.0.1\","
                + "\"interface\":\"lo\",\"family\":4}]", Tovls.urls(), "urls while running");
        Tovls.setChangeListener(null);
        HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1)
                .connectTimeout(Duration.ofSeconds(10)).build();
        String href = Tovls.hrefFor("films", name, false);

        HttpResponse<byte[]> whole = get(client, href, null);
        checkEq(200, whole.statusCode(), "whole file status");
        check(Arrays.equals(data, whole.body()), "whole file bytes");

        Object[][] ranges = { { "bytes=1000-1999", 1000, 1999 }, { "bytes=-10", size - 10, size - 1 },
                              { "bytes=299990-400000", 299990, size - 1 } };
        for (Object[] r : ranges) {
            int first = (Integer) r[1], last = (Integer) r[2];
            HttpResponse<byte[]> part = get(client, href, (String) r[0]);
            checkEq(206, part.statusCode(), r[0] + " status");
            check(Arrays.equals(Arrays.copyOfRange(data, first, last + 1), part.body()), r[0] + " bytes");
            checkEq("bytes " + first + "-" + last + "/" + size,
                    part.headers().firstValue("Content-Range").orElse(null), r[0] + " Content-Range");
            Tovls.Range local = Tovls.parseRange((String) r[0], size);
            check(local.first() == first && local.last() == last, r[0] + " parseRange agrees");
        }
        checkEq(416, get(client, href, "bytes=" + size + "-").statusCode(), "range past the end");

        HttpResponse<byte[]> page = get(client, Tovls.hrefFor("films", "", true), null);
        checkEq(200, page.statusCode(), "listing status");
        check(new String(page.body(), StandardCharsets.UTF_8).equals(Tovls.listingHtml("films", "")),
              "the served listing is the one listingHtml gives");
        Tovls.stop();
        check(!Tovls.isRunning(), "stopped");
        checkEq("[]", Tovls.urls(), "urls after stop");
    }

    // ---------------------------------------------------------------------------------------
    // Eight threads on the listing methods at once

    private static void threads() throws Exception {
        final int n = 8;
        final int rounds = 150;
        String[] exts = { "mp4", "mkv", "txt", "html", "json", "pdf", "zip", "css" };
        Path base = folder(tmp, "parallel");
        for (int t = 0; t < n; t++) {
            Path sub = folder(base, "t" + t + " " + FOLDER);
            for (int k = 0; k <= t; k++) file(sub, "t" + t + "-" + k + " " + JAPANESE, pattern(k));
        }
        root("par", base);
        // Each thread's answers, taken alone first; every call at once must give them again.
        String[][] want = new String[n][];
        for (int t = 0; t < n; t++) {
            String rel = "t" + t + " " + FOLDER;
            want[t] = new String[] { Tovls.listingJson("par", rel, 0, 0), Tovls.listingHtml("par", rel),
                                     Tovls.hrefFor("par", rel + "/" + EMOJI, false),
                                     Tovls.mimeFor("x." + exts[t]), Tovls.rootsJson() };
        }
        ConcurrentLinkedQueue<String> wrong = new ConcurrentLinkedQueue<>();
        CountDownLatch go = new CountDownLatch(1);
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < n; t++) {
            final int me = t;
            final String rel = "t" + me + " " + FOLDER;
            Thread w = new Thread(() -> {
                try {
                    go.await();
                    for (int i = 0; i < rounds && wrong.isEmpty(); i++) {
                        String[] got = { Tovls.listingJson("par", rel, 0, 0), Tovls.listingHtml("par", rel),
                                         Tovls.hrefFor("par", rel + "/" + EMOJI, false),
                                         Tovls.mimeFor("x." + exts[me]), Tovls.rootsJson() };
                        for (int k = 0; k < got.length; k++)
                            if (!got[k].equals(want[me][k]))
                                wrong.add("thread " + me + " answer " + k + " round " + i + ": " + got[k]);
                    }
                } catch (Exception e) {
                    wrong.add("thread " + me + ": " + e);
                }
            }, "lister-" + t);
            w.start();
            workers.add(w);
        }
        go.countDown();
        for (Thread w : workers) {
            w.join(120_000);
            check(!w.isAlive(), w.getName() + " ended");
        }
        check(wrong.isEmpty(), "answers while eight threads list: " + wrong.peek());
    }

    // ---------------------------------------------------------------------------------------

    private static void deleteTree(Path p) throws IOException {
        try (Stream<Path> all = Files.walk(p)) {
            List<Path> paths = new ArrayList<>();
            all.forEach(paths::add);
            paths.sort(Comparator.reverseOrder());  // children before their folders
            for (Path q : paths) Files.deleteIfExists(q);
        }
    }

    public static void main(String[] args) throws Exception {
        // As an app loads them: the library, then the binding. A list of one names the binding
        // alone, which must find the library by its run path; an empty list loads nothing
        // before the binding loads both itself.
        for (String lib : System.getProperty("tovls.test.libs", "tovls,tovls_jni").split(","))
            if (!lib.isEmpty()) System.loadLibrary(lib);
        // The fixtures' file names need it; the binding itself never asks the locale.
        if (!"UTF-8".equals(System.getProperty("sun.jnu.encoding"))) {
            System.out.println("file names are not UTF-8 here: run with LC_ALL=C.UTF-8");
            System.exit(1);
        }
        tmp = Files.createTempDirectory("tovls-java-");
        try {
            run("refusals", TovlsTest::refusals);
            run("lifecycle", TovlsTest::lifecycle);
            run("utf8 names", TovlsTest::utf8Names);
            run("ranges", TovlsTest::ranges);
            run("listener", TovlsTest::listener);
            run("server", TovlsTest::server);
            run("typed settings", TovlsTest::typedSettings);
            run("media server", TovlsTest::mediaServer);
            run("threads", TovlsTest::threads);
            run("facts", TovlsTest::facts);
        } finally {
            deleteTree(tmp);
        }
        if (failures > 0) {
            System.out.println(failures + " checks failed");
            System.exit(1);
        }
        System.out.println("java: all checks passed");
        System.exit(0);  // HttpClient may leave its selector thread behind
    }
}
