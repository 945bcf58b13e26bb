"""Builds a pre-shared-key MIKEY message with GStreamer's GstSdp (NULL
encryption and MAC, the only ones it builds) and prints it in Base64.
Exit 77 when GstSdp cannot be loaded."""
import sys

try:
    import gi
    gi.require_version('GstSdp', '1.0')
    gi.require_version('Gst', '1.0')
    from gi.repository import GstSdp, Gst
except (ImportError, ValueError):
    sys.exit(77)

Gst.init(None)
m = GstSdp.MIKEYMessage.new()
ok = m.set_info(1, GstSdp.MIKEYType.PSK_INIT, True, GstSdp.MIKEYPRFFunc.MIKEY_PRF_MIKEY_1,
                0x12345678, GstSdp.MIKEYMapType.MIKEY_MAP_TYPE_SRTP)
ok = ok and m.add_cs_srtp(0, 0xAABBCCDD, 0)
ok = ok and m.add_t_now_ntp_utc()
ok = ok and m.add_rand(bytes(range(16)))
sp = GstSdp.MIKEYPayload.new(GstSdp.MIKEYPayloadType.SP)
ok = ok and sp.sp_set(0, GstSdp.MIKEYSecProto.MIKEY_SEC_PROTO_SRTP)
ok = ok and sp.sp_add_param(0, bytes([1]))
ok = ok and sp.sp_add_param(1, bytes([16]))
ok = ok and m.add_payload(sp)
kemac = GstSdp.MIKEYPayload.new(GstSdp.MIKEYPayloadType.KEMAC)
ok = ok and kemac.kemac_set(GstSdp.MIKEYEncAlg.NULL, GstSdp.MIKEYMacAlg.NULL)
kd = GstSdp.MIKEYPayload.new(GstSdp.MIKEYPayloadType.KEY_DATA)
ok = ok and kd.key_data_set_key(GstSdp.MIKEYKeyDataType.TGK, bytes(range(100, 116)))
ok = ok and kemac.kemac_add_sub(kd)
ok = ok and m.add_payload(kemac)
if not ok:
    sys.exit(1)
print(m.base64_encode())
