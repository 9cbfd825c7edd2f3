// org.tovls.TovlsException: the one failure of the binding, carrying the library's result code
// (the TOVLS_E* values of tovls.h) and its message. The native side builds it with the message
// as UTF-8 bytes, read on the failing thread right after the failing call.
package org.tovls;

import java.nio.charset.StandardCharsets;

/**
 * A refused or failed call into the library: {@link #getCode()} (or {@link #code()}) is one of
 * the codes below.
 */
public final class TovlsException extends Exception {
    private static final long serialVersionUID = 1L;

    /** Missing or malformed argument, refused setting, name in use; also text that C cannot carry. */
    public static final int EINVAL = -1;
    /** The server is running, or a start or stop is in progress. */
    public static final int EBUSY = -2;
    /** socket, bind or listen failed; the message carries errno. */
    public static final int ESOCKET = -3;
    /** No such root, path, folder or file. */
    public static final int ENOENT = -4;
    /** Memory exhausted, or the server threads failed to start. */
    public static final int ENOMEM = -5;
    /** 4096 roots, a listing page over 16 MiB, or a link over 2047 bytes. */
    public static final int EFULL = -6;
    /** A relative path that is unsafe or leaves its root. */
    public static final int EUNSAFE = -7;

    private final int code;

    public TovlsException(int code, String message) {
        super(message);
        this.code = code;
    }

    // The native side's constructor: the message as the library wrote it, in UTF-8.
    TovlsException(int code, byte[] utf8Message) {
        this(code, new String(utf8Message, StandardCharsets.UTF_8));
    }

    /** The library's result code, always negative. */
    public int code() {
        return code;
    }

    /** The same code as a property: {@code e.code} in Kotlin. */
    public int getCode() {
        return code;
    }
}
