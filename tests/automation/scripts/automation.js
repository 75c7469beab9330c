// The component under JScript: errors as e.number & 0xFFFF, events through the
// helper's ConnectObject with a handler object.
var failures = 0;
function check(cond, what) {
    WScript.Echo((cond ? "ok   " : "FAIL ") + what);
    if (!cond) failures++;
}

var o = new ActiveXObject("VORNAcquiro.VORNAcquiro");
var helper = new ActiveXObject("VORN.ScriptHelper");
check(o.EnableMethodErrors === true, "EnableMethodErrors is on");
try {
    o.InitSession(0);
    check(false, "InitSession(0) must raise");
} catch (e) {
    check((e.number & 0xFFFF) === 20013, "e.number & 0xFFFF is 20013 (got " + (e.number & 0xFFFF) + ")");
    check(e.description === "VORN Error: Invalid parameter passed", "description: " + e.description);
}
o.EnableMethodErrors = false;
check(o.InitSession(0) === 20013, "short result 20013 with errors off");
o.EnableMethodErrors = true;

var hwnd = helper.NewWindow();
check(o.InitSession(hwnd) === 0, "InitSession");
var seen = [];
var handler = {
    AcquirePageEvent: function (h) {
        seen.push(helper.HandoverTag(h) + ":" + helper.BitmapHeight(helper.HandoverBitmap(h)) + ":" +
                  helper.BitmapBitsPerPixel(helper.HandoverBitmap(h)));
    }
};
check(helper.ConnectObject(o, handler, "") === 1, "ConnectObject connects the handler's one event");
check(o.Acquire(0) === 0, "Acquire");
check(seen.join(" ") === "vorn:30:24 vorn:30:24 vorn:30:24", "pages: " + seen.join(" "));
helper.DisconnectAll();
// A function object works as a handler too.
var count = 0;
check(helper.ConnectEvent(o, "AcquirePageEvent", function (h) { count++; }) === 1, "ConnectEvent with a function");
o.Acquire(0);
check(count === 3, "three pages to the function (got " + count + ")");
helper.DisconnectAll();
check(o.EndSession() === 0, "EndSession");
WScript.Echo(failures === 0 ? "PASS" : failures + " FAILED");
WScript.Quit(failures);
