package com.sarnvpn.android;

/** The native methods the tunnel core exports for an Android host. */
public final class SarnSocketBridge {
  private SarnSocketBridge() {}

  public static native String start(int port);
  public static native void stop();
  public static native boolean isRunning();
  public static native int getSocksPort();
  public static native void loadConfig(String config);
  public static native String nativeUnsealConfig(String sealed, String certSha256Hex);
  public static native void setRegion(String region);
  public static native void setTimezone(String tz);
  public static native void setClientId(String clientId);
  public static native void setAppTag(String app);
  public static native void setCdnAllowed(int allowed);
  public static native void setProtocolFilter(String protocol);
  public static native String getConnectionStatus();
  public static native String getActiveCarrier();
  public static native String getRaceStatus();
  public static native String ssCarriers();
  public static native String runDiagnostics();
  public static native void markActiveCarrier(boolean worked);
  public static native String drainNotes();
  public static native void setBlockingEnabled(int enabled);
  public static native String setBlocklist(String json);
  public static native String getBlockStats();
  public static native void clearBlockHistory();
  public static native String setUserRule(String host, String verdict);
  public static native String setUserRules(String json);
  public static native String getUserRules();
  public static native String setAutoRules(String json);
  public static native String getFlows();
  public static native void clearFlows();
  public static native String setProfile(String id, String kind, String body);
  public static native void clearProfile(String id);
  public static native String setGeo(byte[] map);
  public static native String geoInfo();
}
