package com.sarnvpn.android;

import java.net.InetAddress;
import java.net.ServerSocket;

/**
 * Loads the core library into a desktop JVM and checks the binding's behaviour.
 * Arguments: library path, exit address "host:port", exit key hex, label-free sealed text,
 * digest-bound sealed text, its digest hex, sealed text whose document holds a NUL.
 */
public final class SarnSocketBridgeTest {
  private static int failures = 0;

  private static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.out.println("FAIL: " + what);
    }
  }

  private static void eq(String got, String want, String what) {
    check(want == null ? got == null : want.equals(got), what + ": got [" + got + "] want [" + want + "]");
  }

  private static long fnv1a(String s) {
    long h = 0xcbf29ce484222325L;
    for (byte b : s.getBytes(java.nio.charset.StandardCharsets.UTF_8)) {
      h ^= (b & 0xff);
      h *= 0x100000001b3L;
    }
    return h;
  }

  private static String regionField(String diagnostics) {
    int i = diagnostics.indexOf("\"region\":\"");
    int j = diagnostics.indexOf('"', i + 10);
    return diagnostics.substring(i + 10, j);
  }

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    final String exitAddr = args[1];
    final String exitKey = args[2];
    final String sealedFree = args[3];
    final String sealedBound = args[4];
    final String digestHex = args[5];
    final String sealedNul = args[6];
    final String fixtureDoc = "{\"fixture\":true}";

    // Before anything is loaded.
    eq(SarnSocketBridge.getConnectionStatus(), "{\"carrier\":\"\",\"status\":\"disconnected\"}", "status before start");
    eq(SarnSocketBridge.runDiagnostics(),
        "{\"carrier\":\"\",\"connections\":0,\"core\":\"http-only\",\"endpoints\":[],\"race_status\":\"\","
            + "\"region\":\"auto\",\"running\":false,\"timezone\":\"\"}",
        "diagnostics before config");
    eq(SarnSocketBridge.ssCarriers(), "[]", "carriers without config");
    eq(SarnSocketBridge.getActiveCarrier(), "", "active carrier before start");
    eq(SarnSocketBridge.getRaceStatus(), "", "race status before start");
    check(!SarnSocketBridge.isRunning() && SarnSocketBridge.getSocksPort() == 0, "not running");

    // Region: null keeps, empty clears, "auto" reads as none; lone surrogates become U+FFFD.
    SarnSocketBridge.setRegion("DE");
    eq(regionField(SarnSocketBridge.runDiagnostics()), "DE", "region stored");
    SarnSocketBridge.setRegion(null);
    eq(regionField(SarnSocketBridge.runDiagnostics()), "DE", "null region keeps");
    SarnSocketBridge.setRegion("");
    eq(regionField(SarnSocketBridge.runDiagnostics()), "auto", "empty region clears");
    SarnSocketBridge.setRegion("auto");
    eq(regionField(SarnSocketBridge.runDiagnostics()), "auto", "auto region");
    SarnSocketBridge.setRegion("D\uD800E");
    eq(regionField(SarnSocketBridge.runDiagnostics()), "D\uFFFDE", "lone surrogate replaced");
    SarnSocketBridge.setRegion("\uD83D\uDE00");
    eq(regionField(SarnSocketBridge.runDiagnostics()), "\uD83D\uDE00", "supplementary character kept");
    SarnSocketBridge.setRegion("");

    // Time zone: null keeps, empty clears.
    SarnSocketBridge.setTimezone("Europe/Berlin");
    SarnSocketBridge.setTimezone(null);
    check(SarnSocketBridge.runDiagnostics().contains("\"timezone\":\"Europe/Berlin\""), "null time zone keeps");
    SarnSocketBridge.setTimezone("");
    check(SarnSocketBridge.runDiagnostics().contains("\"timezone\":\"\""), "empty time zone clears");

    // Client id: the empty text keeps the previous id (seen through the rotation of region addresses).
    String key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    SarnSocketBridge.loadConfig("{\"transport\":{\"sarnsocket\":{\"pubkey\":\"" + key + "\"}},"
        + "\"regions\":{\"DE\":{\"ips\":[\"192.0.2.1\",\"192.0.2.2\",\"192.0.2.3\",\"192.0.2.4\"]}}}");
    SarnSocketBridge.setClientId("abc");
    String withAbc = SarnSocketBridge.runDiagnostics();
    int shift = (int) Long.remainderUnsigned(fnv1a("abc"), 4);
    check(withAbc.contains("\"endpoints\":[\"192.0.2." + (shift + 1) + ":80\""), "rotation by client id: " + withAbc);
    SarnSocketBridge.setClientId("");
    SarnSocketBridge.setClientId(null);
    eq(SarnSocketBridge.runDiagnostics(), withAbc, "empty client id keeps the previous one");
    eq(SarnSocketBridge.ssCarriers(),
        "[{\"desc\":\"Web (port 80)\",\"id\":\"http\",\"name\":\"HTTP\",\"region\":\"\",\"transport\":\"http\"}]",
        "carriers with a usable config");

    // The protocol filter changes nothing.
    SarnSocketBridge.setProtocolFilter("tcp");
    SarnSocketBridge.setProtocolFilter(null);
    eq(SarnSocketBridge.runDiagnostics(), withAbc, "protocol filter ignored");

    // Policy methods: missing arguments never reach the stores.
    String rules = SarnSocketBridge.getUserRules();
    eq(SarnSocketBridge.setUserRule("example.org", null), "err:no-input", "null verdict");
    eq(SarnSocketBridge.setUserRule(null, "deny"), "err:no-input", "null host");
    eq(SarnSocketBridge.getUserRules(), rules, "rules unchanged");
    check(SarnSocketBridge.setUserRule("example.org", "deny").startsWith("ok:"), "deny rule");
    check(SarnSocketBridge.getUserRules().contains("example.org"), "rule stored");
    check(SarnSocketBridge.setUserRule("example.org", "clear").startsWith("ok:"), "rule cleared");
    eq(SarnSocketBridge.setUserRules(null), "err:no-input", "null rules");
    eq(SarnSocketBridge.setAutoRules(null), "err:no-input", "null auto rules");
    eq(SarnSocketBridge.setBlocklist(null), "err:no-input", "null block list");
    check(SarnSocketBridge.setBlocklist("not json").startsWith("err:"), "bad block list");
    eq(SarnSocketBridge.setProfile("p", null, ""), "err:no-input", "null profile kind");
    SarnSocketBridge.clearProfile(null);
    SarnSocketBridge.setBlockingEnabled(1);
    SarnSocketBridge.setBlockingEnabled(0);
    SarnSocketBridge.clearBlockHistory();
    SarnSocketBridge.clearFlows();
    check(SarnSocketBridge.getBlockStats().startsWith("{"), "block stats");
    check(SarnSocketBridge.getFlows().startsWith("{"), "flows");
    eq(SarnSocketBridge.drainNotes(), "[]", "no notes");
    SarnSocketBridge.setAppTag(null);
    SarnSocketBridge.setAppTag("app-1");
    SarnSocketBridge.setCdnAllowed(0);
    SarnSocketBridge.setCdnAllowed(5);

    // Geo map: empty clears, null is no input and keeps the map.
    eq(SarnSocketBridge.setGeo(new byte[0]), "ok:0:0", "empty geo map clears");
    String info = SarnSocketBridge.geoInfo();
    eq(SarnSocketBridge.setGeo(null), "err:no-input", "null geo map");
    eq(SarnSocketBridge.geoInfo(), info, "null geo map keeps the map");
    check(SarnSocketBridge.setGeo(new byte[] {1, 2, 3}).startsWith("err:"), "junk geo map refused");

    // Sealed configuration.
    eq(SarnSocketBridge.nativeUnsealConfig(null, ""), "err:no-input", "null sealed text");
    eq(SarnSocketBridge.nativeUnsealConfig("@@@@", ""), "err:not-base64", "not base64");
    eq(SarnSocketBridge.nativeUnsealConfig("AAAA", null), "err:unseal", "short sealed text");
    eq(SarnSocketBridge.nativeUnsealConfig("\n " + sealedFree + "\n", "abc"), fixtureDoc, "odd digest proceeds");
    eq(SarnSocketBridge.nativeUnsealConfig(sealedFree, "zz"), fixtureDoc, "non-hex digest proceeds");
    eq(SarnSocketBridge.nativeUnsealConfig(sealedBound, " " + digestHex.toUpperCase() + " "), fixtureDoc,
        "digest-bound with its digest");
    eq(SarnSocketBridge.nativeUnsealConfig(sealedBound, digestHex + "0"), "err:unseal",
        "odd digest is empty: the bound document does not open");
    eq(SarnSocketBridge.nativeUnsealConfig(sealedNul, ""), "nul\u0000inside", "a NUL reaches Java whole");

    // Start against the exit simulator: the port is the low 16 bits of the argument.
    String host = exitAddr.substring(0, exitAddr.lastIndexOf(':'));
    String port = exitAddr.substring(exitAddr.lastIndexOf(':') + 1);
    SarnSocketBridge.loadConfig("{\"transport\":{\"sarnsocket\":{\"pubkey\":\"" + exitKey
        + "\",\"upgrade_hosts\":[\"exit.test\"],\"entries\":[{\"host\":\"" + host + "\",\"port\":" + port + "}]}}}");
    int free;
    try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      free = probe.getLocalPort();
    }
    String label = host + ":" + port;
    eq(SarnSocketBridge.start(free + 65536), "ok:http:" + label, "start");
    check(SarnSocketBridge.isRunning(), "running");
    check(SarnSocketBridge.getSocksPort() == free, "low 16 bits of the port: " + SarnSocketBridge.getSocksPort());
    eq(SarnSocketBridge.start(70000), "err:already running", "second start");
    eq(SarnSocketBridge.getConnectionStatus(), "{\"carrier\":\"http:" + label + "\",\"status\":\"connected\"}",
        "status while running");
    String race = SarnSocketBridge.getRaceStatus();
    String diag = SarnSocketBridge.runDiagnostics();
    SarnSocketBridge.markActiveCarrier(false);
    SarnSocketBridge.markActiveCarrier(true);
    eq(SarnSocketBridge.getActiveCarrier(), "http:" + label, "mark leaves the carrier");
    eq(SarnSocketBridge.getRaceStatus(), race, "mark leaves the race status");
    eq(SarnSocketBridge.runDiagnostics(), diag, "mark leaves the plan");
    check(diag.contains("\"running\":true") && diag.contains("\"carrier\":\"http:" + label + "\""), diag);
    SarnSocketBridge.stop();
    check(!SarnSocketBridge.isRunning(), "stopped");
    eq(SarnSocketBridge.getConnectionStatus(), "{\"carrier\":\"\",\"status\":\"disconnected\"}", "status after stop");
    SarnSocketBridge.stop();

    System.out.println(failures == 0 ? "PASS" : "FAILURES: " + failures);
    System.exit(failures == 0 ? 0 : 1);
  }
}
