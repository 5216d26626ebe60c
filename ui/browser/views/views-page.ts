// A page with the depth and trading views side by side, for the browser tests and the frame-time run.
import "../../src/app.css";
import { mount } from "svelte";
import ViewsHost from "./ViewsHost.svelte";

const target = document.getElementById("app");
if (target) mount(ViewsHost, { target, props: { resizable: new URLSearchParams(location.search).has("resizable") } });
