// Searches with node-ssdp's client on every interface: node ssdp_search.mjs TARGET SECONDS.
// Prints one JSON line per answer, {"st","usn","location","from"}, then exits 0.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { Client } = require("node-ssdp");

const [target, seconds] = [process.argv[2], Number(process.argv[3])];
const client = new Client({});
client.on("response", (headers, _code, rinfo) => {
  console.log(JSON.stringify({ st: headers.ST, usn: headers.USN, location: headers.LOCATION,
                               from: `${rinfo.address}:${rinfo.port}` }));
});
client.search(target);
setTimeout(() => { client.stop(); process.exit(0); }, seconds * 1000);
