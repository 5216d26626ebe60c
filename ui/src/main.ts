import "./app.css";
import { mount } from "svelte";
import "./lib/appStore";
import { chooseRoot } from "./lib/root";
import MainRoot from "./views/MainRoot.svelte";
import DetachedRoot from "./views/DetachedRoot.svelte";
import LocatorRoot from "./views/LocatorRoot.svelte";

const roots = { main: MainRoot, detached: DetachedRoot, locator: LocatorRoot };
const target = document.getElementById("app");
if (target) mount(roots[chooseRoot(window.location.search)], { target });
