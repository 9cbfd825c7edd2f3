// org.tovls.Tovls: the exports of tovls.h as static methods for a Java or Kotlin host. Text
// crosses to the native side as UTF-8 bytes in both directions (never as JNI's modified UTF-8),
// and every refusal or failure of the library arrives as a TovlsException.
package org.tovls;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.StandardCharsets;

/**
 * The tovls server inside a Java process. The class loads its native libraries itself, the first
 * time it is used: {@code tovls}, then {@code tovls_jni}. An app that loads them first, in that
 * order, loses nothing: a library loaded once is not loaded again. When they cannot be found the
 * first use throws {@link UnsatisfiedLinkError} naming each library that failed and the folder
 * it belongs in ({@code src/main/jniLibs/<abi>/} of an Android app, or
 * {@code java.library.path}).
 *
 * <p>Every method may be called from any thread; the text results are copies, so they stay
 * valid whatever other threads call meanwhile. Any string may hold any Unicode code point except
 * U+0000, which a C string cannot carry; a string holding it, or a lone surrogate, is refused
 * with {@link TovlsException#EINVAL}. A null string reaches the library as NULL. Bytes that
 * are not UTF-8 in a result (a file name on disk, say) arrive as U+FFFD.
 *
 * <p>Blocking: {@link #stop}, {@link #pollChanges}, {@link #addRoot} and the listings read
 * folders or join threads; keep them off a UI thread.
 */
public final class Tovls {
    private Tovls() {}

    static {
        loadNative();
    }

    // Loads tovls, then tovls_jni. Either may fail on its own where the other still works: an
    // installed libtovls_jni.so finds libtovls.so.1 by its run path though "tovls" names no file
    // there, and an app may have loaded both already with System.load. Only when the binding's
    // methods are then still unbound is the failure reported, naming what was not found.
    private static void loadNative() {
        UnsatisfiedLinkError tovls = load("tovls");
        UnsatisfiedLinkError jni = load("tovls_jni");
        if (jni == null) return;
        try {
            nativeVersion();  // bound already: loaded by the app in some other way
            return;
        } catch (UnsatisfiedLinkError stillUnbound) {
            // fall through to the report below
        }
        StringBuilder m = new StringBuilder("org.tovls.Tovls could not load its native libraries: ");
        if (tovls != null) m.append("libtovls.so (").append(tovls.getMessage()).append("), ");
        m.append("libtovls_jni.so (").append(jni.getMessage()).append("). ");
        String abi = abi();
        m.append("An Android app packs libtovls.so and libtovls_jni.so in src/main/jniLibs/")
                .append(abi).append("/ (").append(abi).append(" is this device's ABI); another ")
                .append("JVM looks for them in java.library.path (now \"")
                .append(System.getProperty("java.library.path", "")).append("\")");
        UnsatisfiedLinkError e = new UnsatisfiedLinkError(m.toString());
        e.initCause(tovls != null ? tovls : jni);
        throw e;
    }

    private static UnsatisfiedLinkError load(String name) {
        try {
            System.loadLibrary(name);
            return null;
        } catch (UnsatisfiedLinkError e) {
            return e;
        }
    }

    // The Android ABI of this process: the device's first on Android (read by reflection, so
    // that the class needs no Android library to compile), else the one that names os.arch.
    private static String abi() {
        try {
            Object abis = Class.forName("android.os.Build").getField("SUPPORTED_ABIS").get(null);
            if (abis instanceof String[] && ((String[]) abis).length > 0) return ((String[]) abis)[0];
        } catch (ReflectiveOperationException | LinkageError | RuntimeException notAndroid) {
            // a desktop JVM: named after its architecture below
        }
        String arch = System.getProperty("os.arch", "");
        switch (arch) {
            case "amd64": case "x86_64": return "x86_64";
            case "aarch64": case "arm64": return "arm64-v8a";
            case "x86": case "i386": case "i486": case "i586": case "i686": return "x86";
            case "arm": case "armv7l": return "armeabi-v7a";
            default: return arch.isEmpty() ? "<abi>" : arch;
        }
    }

    /** Told that the top level of a root changed. */
    public interface ChangeListener {
        /**
         * Runs on the thread inside {@link #pollChanges} (or {@link #addRoot}, which polls once
         * after adding), with no library lock held: it may call any method of {@link Tovls}.
         * What it throws leaves that call once the library has finished it.
         */
        void onChange(String root);

        /**
         * Told that the addresses served changed (a start, a stop, an address of {@code lan}
         * that came or went): {@link #urls} has the new list. Runs where {@link #onChange}
         * runs, after any root that poll reports; does nothing unless overridden.
         */
        default void onUrlsChange() {}
    }

    /** The verdict of {@link #parseRange}: a status, and the first and last byte it allows. */
    public static final class Range {
        /** The first range of the header is satisfiable: bytes first..last, both included. */
        public static final int SATISFIABLE = 0;
        /** No range given (null or empty header): send the whole file. */
        public static final int NONE = 1;
        /** Not a bytes range the library understands: ignore it and send the whole file. */
        public static final int MALFORMED = -1;
        /** Off the end of the file: answer 416. */
        public static final int UNSATISFIABLE = 416;

        private final int status;
        private final long first;
        private final long last;
        private final boolean partial;

        Range(int status, long first, long last, boolean partial) {
            this.status = status;
            this.first = first;
            this.last = last;
            this.partial = partial;
        }

        /** One of SATISFIABLE, NONE, MALFORMED and UNSATISFIABLE. */
        public int status() {
            return status;
        }

        /** The first byte served; meaningful when SATISFIABLE, else 0 or -1. */
        public long first() {
            return first;
        }

        /** The last byte served, included; meaningful when SATISFIABLE, else 0. */
        public long last() {
            return last;
        }

        /** True when the header listed several ranges and only the first is served. */
        public boolean partial() {
            return partial;
        }

        @Override
        public String toString() {
            return "Range(" + status + ", " + first + ".." + last + (partial ? ", partial)" : ")");
        }
    }

    // -----------------------------------------------------------------------------------
    // Configuration and server

    /**
     * Sets one of bind_ip, port, threads, max_connections, server_name, require_key,
     * server_key, allowed_hosts, cors_origin, upnp, device_uuid, listing_memory_mib,
     * facts_memory_mib and thumb_dir; null or
     * "" restores its default (server_key alone refuses null, and "" empties it). server_name
     * (default "tovls") is the name a TV shows, 1..64 bytes of UTF-8; upnp 1 turns on the media
     * server TVs find ({@link #setUpnp}), refused at start with require_key 1; device_uuid is
     * the identity a TV remembers, derived from server_name and port when unset. With upnp 1 the
     * app holds a WifiManager.MulticastLock (permission
     * android.permission.CHANGE_WIFI_MULTICAST_STATE) from before start until after stop, or
     * Wi-Fi drops the TVs' searches and nothing finds it.
     */
    public static void config(String key, String value) throws TovlsException {
        nativeConfig(utf8(key), utf8(value));
    }

    // Typed forms of config: each passes its value as config would receive it as text, so it
    // is refused as config refuses it (a negative port as "port must be decimal digits, not
    // "-1""), with the same code and message, and the setting stays as it was.

    /**
     * bind_ip: up to 8 entries separated by commas, each an interface's IPv4 or IPv6 address or
     * "lan" (the home network's addresses, followed); null or "" for 127.0.0.1.
     */
    public static void setBindIp(String addresses) throws TovlsException {
        config("bind_ip", addresses);
    }

    /** port: 0..65535, 0 for any free port ({@link #port} then tells which). */
    public static void setPort(int port) throws TovlsException {
        config("port", Integer.toString(port));
    }

    /** threads: worker threads, 1..16. */
    public static void setThreads(int threads) throws TovlsException {
        config("threads", Integer.toString(threads));
    }

    /** max_connections: connections open at once, 1..65536; the one past it is answered 503. */
    public static void setMaxConnections(int maxConnections) throws TovlsException {
        config("max_connections", Integer.toString(maxConnections));
    }

    /**
     * server_name: the name a TV lists the media server by (and the realm of the key's
     * challenge), 1..64 bytes of UTF-8; null or "" for "tovls", longer is refused.
     */
    public static void setServerName(String name) throws TovlsException {
        config("server_name", name);
    }

    /**
     * upnp: the media server TVs, consoles and players find on the home network by themselves
     * and browse (off by default). Its HTTP side (the description at /upnp/device.xml and the
     * control addresses) follows from the next request; the announcements from the next
     * start. A start with it on and require_key on is refused: a TV cannot send the key. On
     * Android the app holds the MulticastLock that {@link #config} names while it is on.
     */
    public static void setUpnp(boolean on) throws TovlsException {
        config("upnp", on ? "1" : "0");
    }

    /**
     * keep_roots: with it on, a stop leaves the roots registered (holding none of their folders
     * open while stopped) and the next start serves them again, so a host that stops when the
     * Wi-Fi goes need not add them again; off by default, when a stop forgets them.
     */
    public static void setKeepRoots(boolean on) throws TovlsException {
        config("keep_roots", on ? "1" : "0");
    }

    /**
     * device_uuid: the identity a TV remembers the server by, 8-4-4-4-12 hex digits; null or ""
     * derives one from server_name and port, the same at every start with the same two.
     */
    public static void setDeviceUuid(String uuid) throws TovlsException {
        config("device_uuid", uuid);
    }

    /** require_key: whether every request must present the server key. */
    public static void setRequireKey(boolean required) throws TovlsException {
        config("require_key", required ? "1" : "0");
    }

    /** server_key: up to 127 bytes of UTF-8; "" empties it, null is refused. */
    public static void setServerKey(String key) throws TovlsException {
        config("server_key", key);
    }

    /** allowed_hosts: host names a request's Host may carry, separated by commas; null or "" for none. */
    public static void setAllowedHosts(String hosts) throws TovlsException {
        config("allowed_hosts", hosts);
    }

    /** cors_origin: "*" or one origin as a browser sends it; null or "" for none. */
    public static void setCorsOrigin(String origin) throws TovlsException {
        config("cors_origin", origin);
    }

    /** The library's version, such as "1.0.0". */
    public static String version() {
        return text(nativeVersion());
    }

    /** Binds and starts the server; on failure it stays stopped. */
    public static void start() throws TovlsException {
        nativeStart();
    }

    /** Joins every server thread and forgets the roots; nothing happens when stopped. */
    public static void stop() {
        nativeStop();
    }

    public static boolean isRunning() {
        return nativeIsRunning();
    }

    /** The bound port while running, else 0. */
    public static int port() {
        return nativePort();
    }

    // -----------------------------------------------------------------------------------
    // Roots

    /**
     * Registers a folder or file under a name of 1..128 UTF-8 bytes in any script (no '/', '\',
     * control characters or leading '.'; not "api"), then polls once for changes.
     */
    public static void addRoot(String name, String path) throws TovlsException {
        nativeAddRoot(utf8(name), utf8(path));
    }

    public static void removeRoot(String name) throws TovlsException {
        nativeRemoveRoot(utf8(name));
    }

    public static int rootCount() {
        return nativeRootCount();
    }

    /**
     * The addresses served now as a JSON array, "[]" while stopped:
     * [{"url":"http://192.168.1.20:3321/","address":"192.168.1.20","interface":"wlan0",
     * "family":4}...], private IPv4 first, then unique-local IPv6, link-local, loopback last.
     */
    public static String urls() {
        return text(nativeUrls());
    }

    /** [{"name","path","kind"}...] for every root. */
    public static String rootsJson() {
        return text(nativeRootsJson());
    }

    // -----------------------------------------------------------------------------------
    // Facts the host gives

    /**
     * What the app knows of one file of a root (from MediaStore, say): its path in the root,
     * the size and modification time (seconds) the facts were taken at, and any of the rest.
     * Numbers of 0 or less and strings null or "" are unknown. A file whose size or time no
     * longer matches has none of these facts.
     */
    public static final class Facts {
        public String path;        // in the root, as safeRel takes it, no leading '/'
        public long size;          // bytes
        public long mtime;         // seconds since 1970 UTC (MediaStore's DATE_MODIFIED)
        public long durationMs;
        public int width;
        public int height;
        public long bitrate;       // bits a second
        public int sampleRate;     // Hz
        public int channels;
        public int track;
        public String title;
        public String artist;
        public String album;
        public String genre;
        public String date;        // such as "2024" or "2024-05-17"
        public String thumb;       // a JPEG or PNG file's name in the thumb_dir folder

        public Facts() {}

        public Facts(String path, long size, long mtime) {
            this.path = path;
            this.size = size;
            this.mtime = mtime;
        }
    }

    private static final int FACT_NUMBERS = 9;

    /**
     * Stores the facts of files of a root, each replacing what was kept for its path. The
     * batch is checked whole first and nothing is stored when a record is refused: a null
     * path or a size below 0 ({@link TovlsException#EINVAL}), a path safeRel refuses or that
     * starts or ends with '/' ({@link TovlsException#EUNSAFE}), no root of that name
     * ({@link TovlsException#ENOENT}). The library stores them a few dozen at a time, so the
     * server never waits long on the app; thousands in one call are fine. Past
     * facts_memory_mib the facts stored first are dropped first.
     */
    public static void putFacts(String root, Facts[] facts) throws TovlsException {
        if (facts == null) throw new TovlsException(TovlsException.EINVAL, "records required");
        long[] numbers = new long[facts.length * FACT_NUMBERS];
        java.io.ByteArrayOutputStream texts = new java.io.ByteArrayOutputStream(facts.length * 64);
        for (int i = 0; i < facts.length; i++) {
            Facts f = facts[i];
            if (f == null || f.path == null)
                throw new TovlsException(TovlsException.EINVAL, "record " + i + ": path required");
            int at = i * FACT_NUMBERS;
            numbers[at] = f.size;
            numbers[at + 1] = f.mtime;
            numbers[at + 2] = f.durationMs;
            numbers[at + 3] = f.bitrate;
            numbers[at + 4] = f.width;
            numbers[at + 5] = f.height;
            numbers[at + 6] = f.sampleRate;
            numbers[at + 7] = f.channels;
            numbers[at + 8] = f.track;
            String[] strings = {f.path, f.title, f.artist, f.album, f.genre, f.date, f.thumb};
            for (String t : strings) {
                if (t != null) {
                    if (t.indexOf('\0') >= 0)
                        throw new TovlsException(TovlsException.EINVAL,
                                "text holds U+0000, which a C string cannot carry");
                    byte[] b = utf8(t);
                    texts.write(b, 0, b.length);
                }
                texts.write(0);  // each text ends with a zero byte; null and "" are alike
            }
        }
        nativePutFacts(utf8(root), facts.length, numbers, texts.toByteArray());
    }

    /** Drops the facts of path in root, or every fact of the root when path is null. */
    public static void removeFacts(String root, String path) throws TovlsException {
        nativeRemoveFacts(utf8(root), utf8(path));
    }

    /** facts_memory_mib: what the facts may hold, 1..1024 MiB (16 by default). */
    public static void setFactsMemoryMib(int mib) throws TovlsException {
        config("facts_memory_mib", Integer.toString(mib));
    }

    /**
     * thumb_dir: the folder of the app's thumbnails (its cache folder's "thumbs", say), opened
     * now; null or "" for none. Set it again after the folder was deleted and made anew.
     */
    public static void setThumbDir(String path) throws TovlsException {
        config("thumb_dir", path);
    }

    // -----------------------------------------------------------------------------------
    // Content

    /** The HTML page the server sends for a folder inside a root ("" is the root itself). */
    public static String listingHtml(String root, String relpath) throws TovlsException {
        return text(nativeListingHtml(utf8(root), utf8(relpath)));
    }

    /** One JSON page of a folder: entries offset.. (limit of them; 0 for the largest page). */
    public static String listingJson(String root, String relpath, int offset, int limit)
            throws TovlsException {
        return text(nativeListingJson(utf8(root), utf8(relpath), offset, limit));
    }

    /** The percent-encoded link of a path inside a root: "/root/seg%20ment", "/" added for folders. */
    public static String hrefFor(String root, String relpath, boolean isDir) throws TovlsException {
        return text(nativeHrefFor(utf8(root), utf8(relpath), isDir));
    }

    /** The media type for a file name, by its extension; application/octet-stream when unknown. */
    public static String mimeFor(String name) throws TovlsException {
        return text(nativeMimeFor(utf8(name)));
    }

    /** 0 when the relative path is usable, else the HTTP status it earns (400 or 404). */
    public static int safeRel(String relpath) throws TovlsException {
        return nativeSafeRel(utf8(relpath));
    }

    /** One Range header value against a file of size bytes. */
    public static Range parseRange(String header, long size) throws TovlsException {
        long[] out = new long[3];
        int status = nativeParseRange(utf8(header), size, out);
        return new Range(status, out[0], out[1], out[2] != 0);
    }

    // -----------------------------------------------------------------------------------
    // Changes

    /**
     * Looks once at the top level of every root and reports at most one changed root to the
     * listener, on this thread. A change found without a listener is absorbed. When the listener
     * throws, the poll is complete all the same (that change is not reported again) and this
     * method rethrows what it threw.
     */
    public static void pollChanges() {
        nativePollChanges();
    }

    /**
     * Tells the library of a change the app learnt of (a MediaStore or Storage Access Framework
     * notification, say): at path, a file or folder relative to the root, or anywhere in the
     * root when path is null. The next listings of the folders it touches read them again and
     * the media server's event subscribers are told; the listener is not called. Memory only:
     * fine on any thread. Refused for a null root or a malformed path
     * ({@link TovlsException#EINVAL}), a path with "." or ".." segments
     * ({@link TovlsException#EUNSAFE}) and no root of that name ({@link TovlsException#ENOENT}).
     */
    public static void notifyChange(String root, String path) throws TovlsException {
        nativeNotifyChange(utf8(root), utf8(path));
    }

    /**
     * Replaces the listener; null clears it. The binding holds the listener until it is replaced
     * or cleared, and then lets it go.
     */
    public static void setChangeListener(ChangeListener listener) throws TovlsException {
        nativeSetChangeListener(listener);
    }

    // Called by the native change callback on the polling thread; no root has the name "",
    // which stands for the list of addresses.
    private static void deliverChange(ChangeListener listener, byte[] root) {
        if (root.length == 0) listener.onUrlsChange();
        else listener.onChange(text(root));
    }

    // -----------------------------------------------------------------------------------
    // Text across the boundary

    // The UTF-8 bytes of s, without a terminator; null for null. A lone surrogate has no UTF-8
    // form: a replacement character would name another file, so it is refused.
    private static byte[] utf8(String s) throws TovlsException {
        if (s == null) return null;
        try {
            ByteBuffer b = StandardCharsets.UTF_8.newEncoder().encode(CharBuffer.wrap(s));
            byte[] out = new byte[b.remaining()];
            b.get(out);
            return out;
        } catch (CharacterCodingException e) {
            throw new TovlsException(TovlsException.EINVAL, "text holds a lone surrogate");
        }
    }

    private static String text(byte[] utf8) {
        return new String(utf8, StandardCharsets.UTF_8);
    }

    private static native void nativeConfig(byte[] key, byte[] value) throws TovlsException;
    private static native byte[] nativeVersion();
    private static native void nativeStart() throws TovlsException;
    private static native void nativeStop();
    private static native boolean nativeIsRunning();
    private static native int nativePort();
    private static native void nativeAddRoot(byte[] name, byte[] path) throws TovlsException;
    private static native void nativeRemoveRoot(byte[] name) throws TovlsException;
    private static native int nativeRootCount();
    private static native byte[] nativeRootsJson();
    private static native byte[] nativeUrls();
    private static native byte[] nativeListingHtml(byte[] root, byte[] relpath)
            throws TovlsException;
    private static native byte[] nativeListingJson(byte[] root, byte[] relpath, int offset,
            int limit) throws TovlsException;
    private static native byte[] nativeHrefFor(byte[] root, byte[] relpath, boolean isDir)
            throws TovlsException;
    private static native byte[] nativeMimeFor(byte[] name) throws TovlsException;
    private static native int nativeSafeRel(byte[] relpath) throws TovlsException;
    private static native int nativeParseRange(byte[] header, long size, long[] out)
            throws TovlsException;
    private static native void nativePutFacts(byte[] root, int n, long[] numbers, byte[] texts)
            throws TovlsException;
    private static native void nativeRemoveFacts(byte[] root, byte[] path) throws TovlsException;
    private static native void nativePollChanges();
    private static native void nativeNotifyChange(byte[] root, byte[] path) throws TovlsException;
    private static native void nativeSetChangeListener(ChangeListener listener)
            throws TovlsException;
}
