// The help page of the HTTP interface: POST commands, some of them sent from the page, the
// form of a request with examples, and the links of the data API.

#include "web/pages/PageHttpAccess.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"

#include <string>

namespace
{

// Builds the help page as one HTML string with its script inline, and keeps the callback that
// decides whether the JupyterLab link is shown. Each entry of Switches yields a script function
// and a table row: ticking the box sends nothing, and only the Set button calls the function,
// which posts the state through submitForm. HandleHelpPage reads settings, camera and server port
// on each call, so the boxes show the state when the page was built. The row helpers insert their
// arguments as they are, so callers pass fixed markup or text already escaped.
Mutex jupyterLock;
// Empty until SetJupyterLabCheck is called, so it is tested before use; calling an empty
// std::function throws.
std::function<bool()> jupyterCheck GUARDED_BY(jupyterLock);

// The id serves as the checkbox's element id and as the key in the posted JSON, and function as
// the name of the script function. Both are written into the script without quotes in places, so
// they must be valid JavaScript identifiers.
struct HelpSwitch
{
    const char* id;
    const char* route;
    const char* label;
    const char* function;
};

// HandleHelpPage pairs these entries by index with its checked array, so a new or moved entry
// needs its value at the same place there.
constexpr HelpSwitch Switches[] = {
    {"useStrobe", "UseStrobe", "Use Strobe", "submitStrobe"},
    {"triggerMode", "TriggerMode", "TriggerMode", "submitTriggerMode"},
    {"useProcessing", "UseProcessing", "Processing", "submitProcessing"},
    {"useIo", "UseIo", "I/O", "submitIo"},
    {"isGrabbing", "IsGrabbing", "Grabbing active", "submitGrabbing"},
};

// For the first entry this writes submitStrobe(), which reads the box useStrobe and posts
// {"useStrobe":true} or {"useStrobe":false} to UseStrobe.
std::string HelpScript(const HelpSwitch& item)
{
    return std::string("function ") + item.function + "(){\n  const val = {" + item.id + ": document.getElementById('" +
           item.id + "').checked};\n  submitForm('" + item.route + "', '" + item.id + "', val);\n}\n";
}

// HTML ticks a box by the mere presence of the checked attribute, so the word is written or left
// out rather than given a value.
std::string HelpSwitchRow(const HelpSwitch& item, bool checked)
{
    return std::string("<tr>\n  <td><input type='checkbox' name='") + item.id + "' id='" + item.id + "' " +
           (checked ? "checked" : "") + ">&nbsp;<label for='" + item.id + "'>" + item.label +
           "</label></td>\n  <td><input value='Set' type='button' onclick='" + item.function +
           "()'/></td>\n  <td class='mono'>" + item.route + "</td>\n  <td class='mono'>" + item.id +
           "</td>\n  <td class='mono'>true / false</td></tr>\n";
}

// Fills the five columns of the POST table; the Action cell stays empty because these commands
// have no button on the page. The texts may carry markup such as <br> or <sup>.
std::string HelpCommandRow(const char* feature, const char* route, const char* id, const char* value)
{
    return std::string("<tr><td>") + feature + "</td><td></td><td class='mono'>" + route + "</td><td class='mono'>" +
           id + "</td><td class='mono'>" + value + "</td></tr>\n";
}

// Inside a quoted Windows argument a doubled quote stands for one quote, so id isGrabbing with
// value false is shown as -d "{""isGrabbing"":false}". The value is inserted unchanged, so the
// caller must double any quotes in it.
std::string HelpCurlExample(const std::string& address, const char* route, const char* id, const char* value)
{
    return "<div style='display:ruby'><b class='mono'>curl</b> <code style='color:darkcyan'>-X POST</code> <code "
           "style='color:darkblue'>http://" +
           address + "/</code><code style='color:blue'>" + route +
           "</code> <code style='color:#2a2'>-d \"{\"\"</code><code style='color:#050'>" + id +
           "</code><code style='color:#2a2'>\"\":</code><code style='color:olive'>" + value +
           "</code><code style='color:#2a2'>}\"</code></div>\n";
}

// Derives five links from one name: "images" gives /images, /Json/images, /images.json,
// /Xml/images and /images.xml. It suits only names served under all five paths.
std::string HelpLinkRow(const std::string& name, const char* description)
{
    return "<tr><td><a href='/" + name + "'>/" + name + "</a></td><td><a href='/Json/" + name + "'>/Json/" + name +
           "</a><br><a href='/" + name + ".json'>/" + name + ".json</a></td><td><a href='/Xml/" + name + "'>/Xml/" +
           name + "</a><br><a href='/" + name + ".xml'>/" + name + ".xml</a></td><td>List of " + description +
           "</td></tr>\n";
}

// A row with a single link; the two empty cells keep the description under its heading, past the
// JSON and XML columns. Links that share a window name open in the same browser window.
std::string OneLinkRow(const std::string& link, const char* window, const std::string& text, const char* description)
{
    return "<tr><td><a href='" + link + "' target='" + window + "'>" + text + "</a></td><td></td><td></td><td>" +
           description + "</td></tr>\n";
}

} // namespace

// Replaces any earlier callback; an empty function removes the JupyterLab row from later pages.
void PageHttpAccess::SetJupyterLabCheck(std::function<bool()> check)
{
    MutexLock lock(jupyterLock);
    jupyterCheck = std::move(check);
}

std::string PageHttpAccess::HandleHelpPage()
{
    Settings& s = Settings::Instance();
    // The address is the system's own text; escaped all the same, as it stands in markup.
    const std::string host = DataText::EscapeHtml(Helpers::GetCurrentIp());
    // The examples name the port the HTTP server is bound to (port rules and port 0 make it
    // differ from the settings' one); 80 goes without, and so does an empty address.
    std::string address = host;
    const unsigned short port = WebServer::Instance().GetHttpServer().Port();
    if (!host.empty() && port != 0 && port != 80)
        address += ":" + std::to_string(port);
    // The order follows Switches. The trigger mode is reduced to on or off: any mode other than 0
    // ticks the box.
    const bool checked[] = {s.camera.useStrobe.value, s.camera.triggerMode.Value() != 0, s.useProcessing.value,
                            s.io.useCommunication.value, Camera::Instance().IsGrabbing()};

    std::string page = GetHtmlHeader("Help", true);
    // The page gives its own window the name that the documentation links use as target, so those
    // links open in place of the help page.
    page += "<body>\n<script>\nwindow.name = 'Quorix_Manual';\n";
    for (const HelpSwitch& item : Switches)
        page += HelpScript(item);
    // submitForm sends asynchronously and waits for no reply, so a box keeps what the user ticked
    // whatever the server answers. The two Switch functions flip a flag, then set the table's
    // display and the arrow from it; both flags start true because both tables start visible.
    page += "function submitForm(url, element, val){\n"
            "  const request = new XMLHttpRequest();\n"
            "  request.open('POST', url, true);\n"
            "  request.setRequestHeader('Content-type', 'application/json');\n"
            "  request.send(JSON.stringify(val));\n"
            "}\n"
            "let postVisible = true;\nlet webVisible = true;\n"
            "function SwitchPost(){\n"
            "  postVisible = !postVisible;\n"
            "  document.getElementById('PostTable').style.display = postVisible ? 'inherit' : 'none';\n"
            "  document.getElementById('PostButton').innerHTML = postVisible ? '&#9206;' : '&#9207;';\n"
            "}\n"
            "function SwitchWeb(){\n"
            "  webVisible = !webVisible;\n"
            "  document.getElementById('WebTable').style.display = webVisible ? 'inherit' : 'none';\n"
            "  document.getElementById('WebButton').innerHTML = webVisible ? '&#9206;' : '&#9207;';\n"
            "}\n"
            "</script>\n<h1>HTTP Interface</h1>\n<button class='button' onclick='SwitchPost()'>Post Commands <div "
            "id='PostButton' class='expand'>&#9206;</div></button>\n<form action='Set' method='POST'>\n<table "
            "class='quorix' id='PostTable'>\n<tr><th>Feature</th><th>Action</th><th>URL</th><th>ID</th><th>Value</th></"
            "tr>\n";
    for (size_t i = 0; i < std::size(Switches); ++i)
        page += HelpSwitchRow(Switches[i], checked[i]);
    page += HelpCommandRow("Get list of available modules", "GetModules", "", "");
    page += HelpCommandRow("Set camera module<sup>1</sup>", "SetModuleCamera", "module", "filename");
    page += HelpCommandRow("Set image processing module<sup>1</sup>", "SetModuleProcessing", "module", "filename");
    page += HelpCommandRow("Set I/O module<sup>1</sup>", "SetModuleIo", "module", "filename");
    page += HelpCommandRow("Set OPC UA module<sup>1</sup>", "SetModuleOpcUa", "module", "filename");
    page += HelpCommandRow("Set modules from recipe<sup>1</sup>", "SetModuleRecipe", "module", "filename");
    page += HelpCommandRow("Get settings value", "GetSetting", "camera / data /<br>io / processing", "parameter");
    // The 40 appended to the primary colour is read by CSS as an alpha pair, about a quarter
    // opaque, which holds only for a colour in the form #rrggbb.
    page += "<tr><td colspan='5' style='font-size:smaller'><sup>1</sup> Only if web interface is closed and camera "
            "stopped</td></tr>\n<tr><td colspan='5' style='background-color:" +
            GetPrimaryColor() + "40'><b>POST</b> http://" + address +
            "/<code style='color:blue'>URL</code> 'Content-Type: application/json' {\"<code "
            "style='color:#050'>ID</code>\":<code style='color:olive'>value</code>}</td></tr>\n<tr><td colspan='5' "
            "style='font-size:smaller'><b>Examples (Windows)</b>:<br>";
    page += HelpCurlExample(address, "IsGrabbing", "isGrabbing", "false") + "<br>\n";
    page += HelpCurlExample(address, "GetSetting", "data", "null") + "<br>\n";
    // The quotes inside the value are already doubled here, as HelpCurlExample doubles only those
    // around the id.
    page += HelpCurlExample(address, "GetSetting", "processing", "{\"\"procedureName\"\":null}") + "<br>\n";
    page += HelpCurlExample(address, "GetSetting", "camera", "{\"\"exposure\"\":null,\"\"gain\"\":null}");
    page += "</td></tr>\n</table>\n</form>\n<br>\n<button class='button' onclick='SwitchWeb()'>Web Links <div "
            "id='WebButton' class='expand'>&#9206;</div></button>\n<table class='quorix' id='WebTable' "
            "style='margin-bottom:40px;'>\n<tr><th>Web Link</th><th>JSON Link</th><th>XML "
            "Link</th><th>Description</th></tr>\n"
            "<tr><td><a href='/image/Live.jpg'>/image/Live.jpg</a><br><a href='/image/Live.png'>/image/Live.png</"
            "a><br><a href='/image/Live.bmp'>/image/Live.bmp</a></td><td></td><td></td><td>Current grabbed "
            "image</td></tr>\n";
    page += HelpLinkRow("images", "saved images");
    page += HelpLinkRow("videos", "saved videos");
    // Written out by hand because the page link, /log/Current.htm, does not share the name
    // currentlog with the JSON and XML links, as HelpLinkRow would require.
    page += "<tr><td><a href='/log/Current.htm'>/log/Current.htm</a></td><td><a "
            "href='/Json/currentlog'>/Json/currentlog</a><br><a href='/currentlog.json'>/currentlog.json</a></"
            "td><td><a href='/Xml/currentlog'>/Xml/currentlog</a><br><a "
            "href='/currentlog.xml'>/currentlog.xml</a></td><td>Current log</td></tr>\n";
    page += HelpLinkRow("logs", "saved log files");
    page += HelpLinkRow("inits", "processing initialization parameters");
    page += HelpLinkRow("inputs", "processing <i>Input</i> parameters");
    page += HelpLinkRow("outputs", "processing <i>Output</i> parameters");
    page += HelpLinkRow("cominits", "communication initialization parameters");
    page += HelpLinkRow("pres", "communication <i>Pre</i> parameters");
    page += HelpLinkRow("posts", "communication <i>Post</i> parameters");
    // Also by hand: the parameters have JSON and XML links but no page of their own, so the first
    // cell is empty.
    page += "<tr><td></td><td><a href='/Json/parameters'>/Json/parameters</a><br><a "
            "href='/parameters.json'>/parameters.json</a></td><td><a href='/Xml/parameters'>/Xml/parameters</a><br><a "
            "href='/parameters.xml'>/parameters.xml</a></td><td>List of all parameters</td></tr>\n";
    page += HelpLinkRow("status", "status values");
    std::string results = HelpLinkRow("results", "results");
    // HelpLinkRow starts with the page link, so the first "</a>" ends it; adding 4, the length of
    // that tag, puts the CSV and TSV links right behind it in the same cell. A change to the start
    // of that row has to keep this order.
    const size_t firstLink = results.find("</a>") + 4;
    results.insert(firstLink, "<br><a href='/results.csv'>/results.csv</a><br><a href='/results.tsv'>/results.tsv</a>");
    page += results;
    page += HelpLinkRow("buffers", "image buffers");
    page += "<tr><td></td><td><a href='/Json/modules'>/Json/modules</a><br><a "
            "href='/modules.json'>/modules.json</a></td><td><a href='/Xml/modules'>/Xml/modules</a><br><a "
            "href='/modules.xml'>/modules.xml</a></td><td>List of available modules</td></tr>\n";
    // Each of these pages has a window name of its own, so following a link again reuses its
    // window instead of opening another.
    page += OneLinkRow("/main", "Quorix_Main", "/main", "Main application page");
    page += OneLinkRow("/production", "Quorix_Production", "/production", "Production page");
    page += OneLinkRow("/processing/index.html", "Quorix_Processing", "/processing", "Image processing procedure page");
    if (s.customize.showDocumentation.value)
    {
        page += OneLinkRow("/doc/manual.pdf", "Quorix_Manual", "/doc/manual.pdf", "Manual (pdf)");
        page += OneLinkRow("/doc/plugin-api.pdf", "Quorix_Manual", "/doc/plugin-api.pdf", "Manual Plug-In API (pdf)");
        page += OneLinkRow("/doc/rest-api.pdf", "Quorix_Manual", "/doc/rest-api.pdf", "Manual REST API (pdf)");
        page += OneLinkRow("/rest-api/rest-api.html", "Quorix_Manual", "/rest-api/rest-api.html",
                           "Interactive REST API documentation");
    }
    // The block ends the lock before the rest of the page is built. The callback itself runs under
    // jupyterLock, so it must not call SetJupyterLabCheck, and a slow one holds up other requests
    // for this page.
    bool jupyter = false;
    {
        MutexLock lock(jupyterLock);
        jupyter = jupyterCheck && jupyterCheck();
    }
    // Built from host rather than address, since address may already end in the web server's port
    // and this link needs 8888.
    if (jupyter)
        page += OneLinkRow("http://" + host + ":8888/lab", "Quorix_Juypter", host + ":8888/lab",
                           "Open jupyter<span style='color:#f57c00'>lab</span> page");
    page += GetHtmlFooter(false);
    return page;
}
