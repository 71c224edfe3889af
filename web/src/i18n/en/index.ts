// The English dictionary, keyed by the Chinese source text. Each area keeps its own
// file so that work on one area does not touch the others.
import type { Dictionary } from "../translate";
import { api } from "./api";
import { components } from "./components";
import { database } from "./database";
import { developer } from "./developer";
import { dialogs } from "./dialogs";
import { json } from "./json";
import { markdown } from "./markdown";
import { network } from "./network";
import { shell } from "./shell";
import { sftp } from "./sftp";
import { ssh } from "./ssh";
import { tools } from "./tools";
import { transfers } from "./transfers";

export const parts: Readonly<Record<string, Dictionary>> = { components, dialogs, shell, tools, api, ssh, sftp, transfers, markdown, network, database, developer, json };

export const en: Dictionary = Object.freeze(Object.assign({}, components, shell, dialogs, tools, api, ssh, sftp, transfers, markdown, network, database, developer, json));
