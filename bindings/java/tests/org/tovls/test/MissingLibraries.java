// Run where java.library.path names a folder without the native libraries: the first use of
// Tovls must say which libraries it could not load, the jniLibs folder of this ABI and the path
// it searched; a later use fails as a class that could not be initialised, never as a crash;
// TovlsException needs no native code. Prints "java: missing libraries named" or its failures.
package org.tovls.test;

import org.tovls.Tovls;
import org.tovls.TovlsException;

public final class MissingLibraries {
    private MissingLibraries() {}

    private static int failures = 0;

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAILED " + what);
        }
    }

    public static void main(String[] args) {
        String path = System.getProperty("java.library.path");
        String arch = System.getProperty("os.arch");
        String abi = "amd64".equals(arch) ? "x86_64" : "aarch64".equals(arch) ? "arm64-v8a" : "";
        try {
            Tovls.version();
            check(false, "version() ran without its libraries");
        } catch (UnsatisfiedLinkError e) {
            String m = String.valueOf(e.getMessage());
            String[] named = { "could not load its native libraries", "libtovls.so (",
                               "libtovls_jni.so (", "src/main/jniLibs/" + abi + "/",
                               "java.library.path (now \"" + path + "\")" };
            for (String want : named) check(m.contains(want), "message lacks <" + want + ">: " + m);
            check(e.getCause() instanceof UnsatisfiedLinkError, "the loader's own error as the cause");
        }
        try {
            Tovls.rootCount();
            check(false, "rootCount() ran after the failed load");
        } catch (NoClassDefFoundError e) {
            check(true, "");
        }
        TovlsException x = new TovlsException(TovlsException.ENOENT, "no root named x");
        check(x.getCode() == TovlsException.ENOENT && x.code() == x.getCode(), "getCode without natives");
        if (failures > 0) {
            System.out.println(failures + " checks failed");
            System.exit(1);
        }
        System.out.println("java: missing libraries named");
    }
}
